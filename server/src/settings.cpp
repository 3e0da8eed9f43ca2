/*
 * Holds one constant table of settings and the small functions that search it and write through
 * it. A lookup gives a row, and the row's member pointer tells a store function which field of an
 * Options object to set, so no code here names a setting outside the table. The lookups scan the
 * rows in order and return the first match, which makes a duplicate flag or section and key pair
 * unreachable. The store functions check no range or wording: the value must already have passed
 * the row's checks, and its type must suit the row's target.
 */
#include "settings.h"

#include <array>
#include <type_traits>

namespace sorvel::server {

namespace {

// clang-format off
const std::array<Setting, 17> table = {{
    {.flag = "--host", .metavar = "ADDR", .usage = "address to listen on (default {})",
     .kind = ValueKind::text, .target = &Options::host},
    {.flag = "--asr-port", .metavar = "N", .usage = "port of POST /transcribe (default {})",
     .kind = ValueKind::integer, .target = &Options::asr_port, .min = 0, .max = 65535,
     .flag_error = "not a port number"},
    {.flag = "--polish-port", .metavar = "N", .usage = "port of POST /enhance (default {})",
     .kind = ValueKind::integer, .target = &Options::polish_port, .min = 0, .max = 65535,
     .flag_error = "not a port number"},
    {.flag = "--api-port", .metavar = "N", .usage = "port of /api/graphql and /admin-api (default {})",
     .kind = ValueKind::integer, .target = &Options::api_port, .min = 0, .max = 65535,
     .flag_error = "not a port number"},
    {.flag = "--data-dir", .metavar = "DIR",
     .usage = "database folder (default $STATE_DIRECTORY under systemd,\nelse $XDG_DATA_HOME/sorvel-server)",
     .kind = ValueKind::text, .target = &Options::data_dir},
    {.flag = "--model-dir", .metavar = "DIR", .usage = "PocketSphinx US English model folder\n(default {})",
     .kind = ValueKind::text, .target = &Options::model_dir},
    {.flag = "--decoders", .metavar = "N", .usage = "parallel speech decoders (default: one per core)",
     .kind = ValueKind::integer, .target = &Options::decoders, .min = 1, .max = 256,
     .flag_error = "expected a number from 1 to 256"},
    {.flag = "--allow-app-key-tickets",
     .usage = "support tickets with the application key alone, without\nthe account's session token (for older clients)",
     .kind = ValueKind::presence, .target = &Options::allow_app_key_tickets},
    {.flag = "--asr-upstream", .section = "asr", .key = "upstream", .metavar = "URL",
     .usage = "send recordings to this OpenAI-compatible transcription\n"
              "endpoint (.../v1/audio/transcriptions) instead of PocketSphinx",
     .kind = ValueKind::url, .target = &Options::asr_upstream},
    {.flag = "--asr-model", .section = "asr", .key = "model", .metavar = "NAME",
     .usage = "model asked of the upstream (default {})",
     .kind = ValueKind::text, .target = &Options::asr_model},
    {.flag = "--asr-language", .section = "asr", .key = "language", .metavar = "CODE",
     .usage = "language told to the upstream (default: it detects)",
     .kind = ValueKind::text, .target = &Options::asr_language},
    {.flag = "--asr-timeout", .section = "asr", .key = "timeout", .metavar = "S",
     .usage = "seconds to wait for the upstream (default {})",
     .kind = ValueKind::integer, .target = &Options::asr_timeout_seconds, .min = 1, .max = 600,
     .flag_error = "expected seconds from 1 to 600", .file_error = "must be a number of seconds from 1 to 600"},
    {.flag = "--asr-fallback", .section = "asr", .key = "fallback", .metavar = "builtin|none",
     .usage = "what answers when the upstream fails (default {})",
     .kind = ValueKind::choice, .target = &Options::asr_fallback_builtin, .yes = "builtin", .no = "none"},
    {.flag = "--polish-upstream", .section = "polish", .key = "upstream", .metavar = "URL",
     .usage = "polish with this OpenAI-compatible chat-completions endpoint\n"
              "(.../v1/chat/completions); the rules answer when it fails",
     .kind = ValueKind::url, .target = &Options::polish_upstream},
    {.flag = "--polish-model", .section = "polish", .key = "model", .metavar = "NAME",
     .usage = "model asked of the polishing upstream (default \"{}\")",
     .kind = ValueKind::text, .target = &Options::polish_model},
    // The key itself is never a flag nor a file setting: it would show in the process list or sit in the file.
    {.flag = "--upstream-key-file", .section = "upstream", .key = "key_file", .metavar = "PATH",
     .usage = "the upstreams' API key (else SORVEL_UPSTREAM_API_KEY)",
     .kind = ValueKind::text, .target = &Options::upstream_key_file},
    {.flag = "--config", .metavar = "PATH",
     .usage = "settings file (default $XDG_CONFIG_HOME/sorvel-server/config.toml);\nflags override it",
     .kind = ValueKind::file_path},
}};
// clang-format on

}  // namespace

// The span views the table itself, which lives as long as the program, so callers may keep it or
// pointers to its rows.
std::span<const Setting> settings() { return table; }

// Matches the whole text, dashes included: "--asr-port" finds its row, while "asr-port" and
// "--asr-port=80" find none.
const Setting* find_flag(std::string_view flag) {
    for (const Setting& setting : table)
        if (setting.flag == flag) return &setting;
    return nullptr;
}

// Both parts must match because key names recur between sections: "model" under "polish" passes
// over the --asr-model row and gives --polish-model.
const Setting* find_key(std::string_view section, std::string_view key) {
    // Rows that are flags only have an empty section and key, so without the test for an empty key
    // a lookup of two empty names would return the --host row.
    for (const Setting& setting : table)
        if (!setting.key.empty() && setting.section == section && setting.key == key) return &setting;
    return nullptr;
}

// Lets a caller tell an unknown section from an unknown key in a known one. The empty section is
// not one, since the rows that carry it have no key.
bool is_section(std::string_view section) {
    for (const Setting& setting : table)
        if (!setting.key.empty() && setting.section == section) return true;
    return false;
}

// The row's target must be a string member; std::get throws std::bad_variant_access for any other,
// including the --config row, whose target is left empty.
void store_text(const Setting& setting, Options& options, const std::string& value) {
    options.*std::get<std::string Options::*>(setting.target) = value;
}

// Serves the three integer member types with one body, chosen at run time by what the target
// holds. A target of another type is left alone without an error, unlike in the other two store
// functions.
void store_integer(const Setting& setting, Options& options, long value) {
    std::visit(
        [&](auto member) {
            using Member = decltype(member);
            // The visitor is compiled for every alternative, and the empty one cannot be applied
            // to an object, so the assignment must be discarded there. The cast relies on the
            // row's min and max: 65535 fits an int, and a minimum of 1 keeps a negative number
            // from wrapping to a huge std::size_t.
            if constexpr (std::is_same_v<Member, int Options::*> || std::is_same_v<Member, long Options::*> ||
                          std::is_same_v<Member, std::size_t Options::*>)
                options.*member = static_cast<std::remove_reference_t<decltype(options.*member)>>(value);
        },
        setting.target);
}

// Takes the outcome, not the word: for --asr-fallback the caller turns "builtin" into true and
// "none" into false first. A target that is not a bool member throws.
void store_flag(const Setting& setting, Options& options, bool value) {
    options.*std::get<bool Options::*>(setting.target) = value;
}

bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace sorvel::server
