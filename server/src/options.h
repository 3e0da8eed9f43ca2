#pragma once
// Command line of sorvel-server.
#include <cstddef>
#include <string>
#include <vector>

#include "util/result.h"

namespace sorvel::server {

// The defaults here are also the ones the usage text shows.
struct Options {
    std::string host = "127.0.0.1";
    int asr_port = 30308;
    int polish_port = 31107;
    int api_port = 30300;
    std::string data_dir;   // empty until resolved
    std::string model_dir = SORVEL_SERVER_MODEL_DIR;
    std::size_t decoders = 0;  // 0: one per core
    bool allow_app_key_tickets = false;
    std::string asr_upstream;        // OpenAI-compatible transcription endpoint; empty: none
    std::string asr_model = "whisper-1";
    std::string asr_language;
    long asr_timeout_seconds = 60;
    bool asr_fallback_builtin = false;
    std::string upstream_key_file;   // the key is read from here or SORVEL_UPSTREAM_API_KEY, never the command line
    std::string polish_upstream;     // OpenAI-compatible chat-completions endpoint; empty: rules only
    std::string polish_model = "default";
    bool show_help = false;
    bool show_version = false;
};

/// Parses `args` (without the program name) over `base` by the flags of settings.h; "--flag value"
/// and "--flag=value" both work. `--config PATH` is taken and skipped here (see config_file.h).
Result<Options> parse_options(const std::vector<std::string>& args, Options base = {});
/// The default data folder: $STATE_DIRECTORY when systemd sets it (the system unit's
/// StateDirectory=), else $XDG_DATA_HOME/sorvel-server, else ~/.local/share/sorvel-server.
Result<std::string> default_data_dir();
/// Usage text for --help.
std::string usage_text();

}  // namespace sorvel::server
