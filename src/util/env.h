#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvel {

/// The environment variable's value when it is set and not empty, else `fallback`.
/// Read afresh on every call.
inline std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

/// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; nothing
/// when neither is usable. Read afresh on every call.
inline std::optional<std::filesystem::path> xdg_config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".config";
}

}  // namespace sorvel
