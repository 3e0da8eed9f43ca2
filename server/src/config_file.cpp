#include "config_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace sorvel::server {

Result<std::string> config_file_path(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size()) return args[i + 1];
        if (args[i].rfind("--config=", 0) == 0) return args[i].substr(9);
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/sorvel-server/config.toml";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/sorvel-server/config.toml";
    return std::string();
}

Result<Options> apply_config(Options base, const std::string& text, const std::string& name) {
    toml::table doc;
    try {
        doc = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << name << ":" << e.source().begin.line << ": " << e.description();
        return err(where.str());
    }
    for (const auto& [section, value] : doc) {
        const std::string sec(section.str());
        const toml::table* table = value.as_table();
        if (!table || (sec != "asr" && sec != "polish" && sec != "upstream"))
            return err(name + ": unknown section [" + sec + "]");
        for (const auto& [key_node, item] : *table) {
            const std::string key(key_node.str());
            const std::string where = name + ": [" + sec + "] " + key;
            auto text_value = [&](std::string& out) -> Status {
                auto v = item.value<std::string>();
                if (!v || v->empty()) return err(where + " must be a non-empty string");
                out = *v;
                return ok_status();
            };
            auto url_value = [&](std::string& out) -> Status {
                if (auto s = text_value(out); !s) return s;
                if (out.rfind("http://", 0) != 0 && out.rfind("https://", 0) != 0)
                    return err(where + " must be an http:// or https:// URL");
                return ok_status();
            };
            Status status = ok_status();
            if (sec == "asr" && key == "upstream") status = url_value(base.asr_upstream);
            else if (sec == "asr" && key == "model") status = text_value(base.asr_model);
            else if (sec == "asr" && key == "language") status = text_value(base.asr_language);
            else if (sec == "asr" && key == "timeout") {
                auto v = item.value<std::int64_t>();
                if (!v || *v < 1 || *v > 600) status = err(where + " must be a number of seconds from 1 to 600");
                else base.asr_timeout_seconds = static_cast<long>(*v);
            } else if (sec == "asr" && key == "fallback") {
                std::string v;
                status = text_value(v);
                if (status && v != "builtin" && v != "none") status = err(where + " must be \"builtin\" or \"none\"");
                if (status) base.asr_fallback_builtin = v == "builtin";
            } else if (sec == "polish" && key == "upstream") status = url_value(base.polish_upstream);
            else if (sec == "polish" && key == "model") status = text_value(base.polish_model);
            else if (sec == "upstream" && key == "key_file") status = text_value(base.upstream_key_file);
            else if (sec == "upstream" && key == "key")
                status = err(where + ": the key is not kept in this file; name a file holding it (key_file) or set "
                                     "SORVEL_UPSTREAM_API_KEY");
            else status = err(name + ": unknown setting [" + sec + "] " + key);
            if (!status) return err(status.error());
        }
    }
    return base;
}

Result<Options> load_config_file(Options base, const std::string& path) {
    if (path.empty()) return base;
    std::ifstream in(path);
    if (!in) return base;  // no settings file: the defaults
    std::stringstream text;
    text << in.rdbuf();
    return apply_config(std::move(base), text.str(), path);
}

}  // namespace sorvel::server
