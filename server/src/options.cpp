#include "options.h"

#include <charconv>
#include <cstdlib>
#include <optional>

namespace sorvel::server {

namespace {

std::optional<long> parse_number(const std::string& text, long min, long max) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

}  // namespace

std::string usage_text() {
    return "usage: sorvel-server [options]\n"
           "  --host ADDR          address to listen on (default 127.0.0.1)\n"
           "  --asr-port N         port of POST /transcribe (default 30308)\n"
           "  --polish-port N      port of POST /enhance (default 31107)\n"
           "  --api-port N         port of /api/graphql and /admin-api (default 30300)\n"
           "  --data-dir DIR       database folder (default $XDG_DATA_HOME/sorvel-server)\n"
           "  --model-dir DIR      PocketSphinx US English model folder\n"
           "                       (default " SORVEL_SERVER_MODEL_DIR ")\n"
           "  --decoders N         parallel speech decoders (default: one per core)\n"
           "  --require-session-token\n"
           "                       support tickets only with the account's session token\n"
           "                       (for a deployment beyond this computer)\n"
           "  --asr-upstream URL   send recordings to this OpenAI-compatible transcription\n"
           "                       endpoint (.../v1/audio/transcriptions) instead of PocketSphinx\n"
           "  --asr-model NAME     model asked of the upstream (default whisper-1)\n"
           "  --asr-language CODE  language told to the upstream (default: it detects)\n"
           "  --asr-timeout S      seconds to wait for the upstream (default 60)\n"
           "  --asr-fallback builtin|none\n"
           "                       what answers when the upstream fails (default none)\n"
           "  --polish-upstream URL\n"
           "                       polish with this OpenAI-compatible chat-completions endpoint\n"
           "                       (.../v1/chat/completions); the rules answer when it fails\n"
           "  --polish-model NAME  model asked of the polishing upstream (default \"default\")\n"
           "  --upstream-key-file PATH\n"
           "                       the upstreams' API key (else SORVEL_UPSTREAM_API_KEY)\n"
           "  --config PATH        settings file (default $XDG_CONFIG_HOME/sorvel-server/config.toml);\n"
           "                       flags override it\n"
           "  --help, --version\n"
           "Port 0 picks a free port. SORVEL_APP_API_KEY overrides the built-in application key.\n";
}

Result<std::string> default_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/sorvel-server";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share/sorvel-server";
    return err("neither XDG_DATA_HOME nor HOME is set; pass --data-dir");
}

Result<Options> parse_options(const std::vector<std::string>& args, Options base) {
    Options options = std::move(base);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inline_value;
        if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (flag == "--help" || flag == "-h") { options.show_help = true; continue; }
        if (flag == "--version") { options.show_version = true; continue; }
        if (flag == "--require-session-token") { options.require_session_token = true; continue; }
        if (flag == "--config") {  // read before the flags, by config_file_path
            if (!inline_value) ++i;
            continue;
        }

        auto value = [&]() -> Result<std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return err(flag + " needs a value");
            return args[++i];
        };
        auto port = [&](int& out) -> Status {
            auto text = value();
            if (!text) return err(text.error());
            auto number = parse_number(*text, 0, 65535);
            if (!number) return err(flag + ": not a port number: " + *text);
            out = static_cast<int>(*number);
            return ok_status();
        };

        Status status = ok_status();
        if (flag == "--asr-port") status = port(options.asr_port);
        else if (flag == "--polish-port") status = port(options.polish_port);
        else if (flag == "--api-port") status = port(options.api_port);
        else if (flag == "--host" || flag == "--data-dir" || flag == "--model-dir") {
            auto text = value();
            if (!text) return err(text.error());
            if (text->empty()) return err(flag + " must not be empty");
            if (flag == "--host") options.host = *text;
            else if (flag == "--data-dir") options.data_dir = *text;
            else options.model_dir = *text;
        } else if (flag == "--asr-upstream" || flag == "--asr-model" || flag == "--asr-language" ||
                   flag == "--upstream-key-file" || flag == "--polish-upstream" || flag == "--polish-model") {
            auto text = value();
            if (!text) return err(text.error());
            if (text->empty()) return err(flag + " must not be empty");
            if (flag == "--asr-upstream" || flag == "--polish-upstream") {
                if (text->rfind("http://", 0) != 0 && text->rfind("https://", 0) != 0)
                    return err(flag + ": expected an http:// or https:// URL: " + *text);
                (flag == "--asr-upstream" ? options.asr_upstream : options.polish_upstream) = *text;
            } else if (flag == "--polish-model") options.polish_model = *text;
            else if (flag == "--asr-model") options.asr_model = *text;
            else if (flag == "--asr-language") options.asr_language = *text;
            else options.upstream_key_file = *text;
        } else if (flag == "--asr-timeout") {
            auto text = value();
            if (!text) return err(text.error());
            auto number = parse_number(*text, 1, 600);
            if (!number) return err("--asr-timeout: expected seconds from 1 to 600: " + *text);
            options.asr_timeout_seconds = *number;
        } else if (flag == "--asr-fallback") {
            auto text = value();
            if (!text) return err(text.error());
            if (*text != "builtin" && *text != "none") return err("--asr-fallback: expected builtin or none: " + *text);
            options.asr_fallback_builtin = *text == "builtin";
        } else if (flag == "--decoders") {
            auto text = value();
            if (!text) return err(text.error());
            auto number = parse_number(*text, 1, 256);
            if (!number) return err("--decoders: expected a number from 1 to 256: " + *text);
            options.decoders = static_cast<std::size_t>(*number);
        } else {
            return err("unknown option: " + args[i]);
        }
        if (!status) return err(status.error());
    }
    return options;
}

}  // namespace sorvel::server
