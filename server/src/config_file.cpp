/*
 * Finds the service's settings file, reads it within a size limit and writes its values into an
 * Options. The path from config_file_path goes to load_config_file, which measures the nesting
 * before apply_config hands the text to the TOML parser. Keys are then looked up in the settings
 * table, and the kind of the row found decides how set_from_file checks and stores the value. The
 * first problem ends the work with an error.
 */
#include "config_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <toml++/toml.h>

#include "settings.h"
#include "small_file.h"

namespace sorvel::server {

// The first --config in either spelling wins. Only a path given this way is marked as named, which
// later makes a missing file an error.
Result<ConfigFile> config_file_path(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size()) return ConfigFile{args[i + 1], true};
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The 9 is the length of "--config=": "--config=a.toml" gives "a.toml".
        if (args[i].rfind("--config=", 0) == 0) return ConfigFile{args[i].substr(9), true};
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts; an empty or relative value falls through to HOME.
    if (xdg && xdg[0] == '/') return ConfigFile{std::string(xdg) + "/sorvel-server/config.toml", false};
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return ConfigFile{std::string(home) + "/.config/sorvel-server/config.toml", false};
    // With neither variable usable the path stays empty, which load_config_file takes as having no
    // file.
    return ConfigFile{};
}

// Walks the text once, skipping comments and strings, and keeps the highest sum of open brackets
// and dots seen. For "[a.b.c]" the bracket gives 1 and the two dots raise it to 3. In "a.b =
// [[1]]" the equals sign clears the dot, so the brackets give 2. A dot in a number counts as well.
int toml_nesting(const std::string& text) {
    int deepest = 0;
    int brackets = 0;  // [ and { open at this point
    int dots = 0;      // dots of the key (or value) being read
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto starts = [&](const char* s) { return text.compare(i, std::strlen(s), s) == 0; };
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
        } else if (starts("\"\"\"") || starts("'''")) {
            // Triple quotes are tested before single ones, since otherwise they would read as an
            // empty string followed by an opening quote. A backslash skips the next character only
            // in double-quoted text, as TOML's literal strings have no escapes.
            const std::string close = text.substr(i, 3);
            i += 3;
            while (i < n && !starts(close.c_str())) i += (close[0] == '"' && text[i] == '\\') ? 2 : 1;
            i += 3;
        } else if (c == '"' || c == '\'') {
            // A one-line string also stops at the end of its line, so an unclosed quote does not
            // hide the lines after it from the count.
            ++i;
            while (i < n && text[i] != c && text[i] != '\n') i += (c == '"' && text[i] == '\\') ? 2 : 1;
            ++i;
        } else {
            // The comma operator puts both steps under the condition: a bracket changes the depth
            // and also starts a new key or value with no dots. A stray closing bracket is ignored,
            // so the count cannot go negative.
            if (c == '[' || c == '{') ++brackets, dots = 0;
            else if ((c == ']' || c == '}') && brackets > 0) --brackets, dots = 0;
            else if (c == '.') ++dots;
            else if (c == '=' || c == ',' || c == '\n') dots = 0;
            deepest = std::max(deepest, brackets + dots);
            ++i;
        }
    }
    return deepest;
}

namespace {

// Checks the value of the row's key in the file `name` and stores it.
Status set_from_file(const Setting& setting, Options& options, const toml::node& item, const std::string& name) {
    const std::string key = "[" + std::string(setting.section) + "] " + std::string(setting.key);
    const std::string where = name + ": " + key;
    auto text = [&]() -> Result<std::string> {
        auto v = item.value<std::string>();
        if (!v || v->empty()) return err(where + " must be a non-empty string");
        return *v;
    };
    switch (setting.kind) {
        case ValueKind::text:
        case ValueKind::url: {
            auto v = text();
            if (!v) return err(v.error());
            if (setting.kind == ValueKind::url && !is_http_url(*v))
                return err(where + " must be an http:// or https:// URL");
            store_text(setting, options, *v);
            return ok_status();
        }
        case ValueKind::integer: {
            auto v = item.value<std::int64_t>();
            // The limits are inclusive, and they are checked before the cast to long, which is
            // narrower than 64 bits on some platforms.
            if (!v || *v < setting.min || *v > setting.max) return err(where + " " + std::string(setting.file_error));
            store_integer(setting, options, static_cast<long>(*v));
            return ok_status();
        }
        case ValueKind::choice: {
            auto v = text();
            if (!v) return err(v.error());
            if (*v != setting.yes && *v != setting.no)
                return err(where + " must be \"" + std::string(setting.yes) + "\" or \"" + std::string(setting.no) +
                           "\"");
            // Just the two words of the row get this far, so comparing with one of them settles
            // the flag.
            store_flag(setting, options, *v == setting.yes);
            return ok_status();
        }
        // These kinds leave the switch and end in the unknown setting error below.
        case ValueKind::presence:
        case ValueKind::file_path: break;  // flags only
    }
    return err(name + ": unknown setting " + key);
}

}  // namespace

Result<Options> apply_config(Options base, const std::string& text, const std::string& name) {
    toml::table doc;
    try {
        // The parser reports bad syntax by throwing; the catch turns that into an error of the
        // form name:line: description.
        doc = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << name << ":" << e.source().begin.line << ": " << e.description();
        return err(where.str());
    }
    for (const auto& [section, value] : doc) {
        const std::string sec(section.str());
        const toml::table* table = value.as_table();
        // A plain value at the top level, such as "x = 1", is not a table and gets the same error
        // as an unknown section.
        if (!table || !is_section(sec)) return err(name + ": unknown section [" + sec + "]");
        for (const auto& [key_node, item] : *table) {
            const std::string key(key_node.str());
            const std::string where = name + ": [" + sec + "] " + key;
            // Tested before the lookup so that the message can say where the key belongs. The
            // value itself is not repeated in it.
            if (sec == "upstream" && key == "key")
                return err(where + ": the key is not kept in this file; name a file holding it (key_file) or set "
                                   "SORVEL_UPSTREAM_API_KEY");
            const Setting* setting = find_key(sec, key);
            if (!setting) return err(name + ": unknown setting [" + sec + "] " + key);
            // Values go straight into `base`, which is this function's own copy; on an error the
            // half-filled copy is dropped and the caller gets only the message.
            if (auto status = set_from_file(*setting, base, item, name); !status) return err(status.error());
        }
    }
    return base;
}

Result<Options> load_config_file(Options base, const ConfigFile& file) {
    if (file.path.empty()) return base;
    bool missing = false;
    auto text = read_small_file(file.path, max_config_bytes, "the settings file " + file.path, &missing);
    if (!text) {
        // Only a default file may be absent; a named one that is missing, or a default one that
        // exists but cannot be read, is reported.
        if (missing && !file.named) return base;  // no settings file: the defaults
        return Error{text.error()};
    }
    // The parser recurses for every level: a deep file would end the
    // service with no word instead of this one.
    if (toml_nesting(*text) > max_config_nesting)
        return err(file.path + ": nested deeper than " + std::to_string(max_config_nesting) + " levels");
    return apply_config(std::move(base), *text, file.path);
}

}  // namespace sorvel::server
