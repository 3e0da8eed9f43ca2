#pragma once
// The service's settings file, $XDG_CONFIG_HOME/sorvel-server/config.toml
// (else ~/.config/sorvel-server/config.toml): the upstream engines, so that
// they need not be repeated on every command line. Flags override it.
#include <string>

#include "options.h"
#include "util/result.h"

namespace sorvel::server {

/// The settings file's path: `--config PATH` when given, else the default above.
Result<std::string> config_file_path(const std::vector<std::string>& args);

/// `base` with the settings of the TOML text `text` (named `name` in errors), the keys of settings.h:
///   [asr]    upstream, model, language, timeout (seconds), fallback ("builtin"|"none")
///   [polish] upstream, model
///   [upstream] key_file
/// An unknown section or key, or a value of the wrong type, is an error naming it.
/// The key itself is never taken from this file: name a key file.
Result<Options> apply_config(Options base, const std::string& text, const std::string& name);

/// apply_config on the file at `path`; a missing file leaves `base` as it is.
Result<Options> load_config_file(Options base, const std::string& path);

}  // namespace sorvel::server
