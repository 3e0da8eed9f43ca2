#pragma once
// The service's settings file, $XDG_CONFIG_HOME/sorvel-server/config.toml
// (else ~/.config/sorvel-server/config.toml): the upstream engines, so that
// they need not be repeated on every command line. Flags override it.
#include <cstddef>
#include <string>
#include <vector>

#include "options.h"
#include "util/result.h"

namespace sorvel::server {

/// The settings file: `--config PATH` when given (`named`: it must be
/// readable), else the default above (which may be missing).
struct ConfigFile {
    std::string path;
    bool named = false;
};
Result<ConfigFile> config_file_path(const std::vector<std::string>& args);

/// The largest settings file read, and the deepest nesting of keys, tables
/// and arrays in it: a settings file is a few lines.
inline constexpr std::size_t max_config_bytes = 64 * 1024;
inline constexpr int max_config_nesting = 32;

/// How deep the TOML text nests (dotted keys, [tables], arrays and inline
/// tables counted alike), read without parsing it.
int toml_nesting(const std::string& text);

/// `base` with the settings of the TOML text `text` (named `name` in errors), the keys of settings.h:
///   [asr]    upstream, model, language, timeout (seconds), fallback ("builtin"|"none")
///   [polish] upstream, model
///   [upstream] key_file
/// An unknown section or key, or a value of the wrong type, is an error naming it.
/// The key itself is never taken from this file: name a key file.
Result<Options> apply_config(Options base, const std::string& text, const std::string& name);

/// apply_config on the file; a default file that does not exist leaves
/// `base` as it is. A file that is not a regular file, larger than
/// max_config_bytes, nested deeper than max_config_nesting, or a named file
/// that cannot be read, is an error naming it.
Result<Options> load_config_file(Options base, const ConfigFile& file);

}  // namespace sorvel::server
