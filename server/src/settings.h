#pragma once
// The service's settings, one row each: the command-line flag, the settings-file
// key, how the value is read and checked, the usage line and the Options member
// it sets. The flag parser (options.cpp), the settings-file reader
// (config_file.cpp) and the usage text are all made from this table.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "options.h"
#include "util/result.h"

namespace sorvel::server {

enum class ValueKind {
    text,       // a non-empty string
    url,        // a non-empty http:// or https:// URL
    integer,    // a whole number from `min` to `max`
    choice,     // the word `yes` (sets true) or `no` (sets false)
    presence,   // a flag without a value: sets true
    file_path,  // --config: the settings file, read before the flags (config_file.h)
};

using SettingTarget = std::variant<std::monostate, std::string Options::*, int Options::*, long Options::*,
                                   std::size_t Options::*, bool Options::*>;

struct Setting {
    std::string_view flag{};      // "--asr-port"
    std::string_view section{};   // settings-file key "[section] key"; both empty: a flag only
    std::string_view key{};
    std::string_view metavar{};   // the value's name in the usage ("N"); empty for a flag without a value
    // The usage description, '\n' between its lines; "{}" stands for the default, read from Options{}.
    std::string_view usage{};
    ValueKind kind = ValueKind::text;
    SettingTarget target{};       // where the value goes
    long min = 0, max = 0;        // integer
    std::string_view flag_error{};  // integer: "FLAG: <flag_error>: VALUE"
    std::string_view file_error{};  // integer: "FILE: [section] key <file_error>"
    std::string_view yes{}, no{};   // choice
};

/// Every setting, in the order of the usage text.
std::span<const Setting> settings();
/// The row of a command-line flag ("--asr-port"); null when there is none.
const Setting* find_flag(std::string_view flag);
/// The row of a settings-file key; null when there is none.
const Setting* find_key(std::string_view section, std::string_view key);
/// True when some row has a key in `section`.
bool is_section(std::string_view section);

/// Stores a value that passed the row's checks in the row's member of `options`.
void store_text(const Setting& setting, Options& options, const std::string& value);
void store_integer(const Setting& setting, Options& options, long value);
void store_flag(const Setting& setting, Options& options, bool value);

/// True for an http:// or https:// URL.
bool is_http_url(std::string_view text);

}  // namespace sorvel::server
