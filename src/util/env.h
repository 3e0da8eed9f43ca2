#pragma once
#include <cstdlib>
#include <string>

namespace sorvel {

/// The environment variable's value when it is set and not empty, else `fallback`.
/// Read afresh on every call.
inline std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace sorvel
