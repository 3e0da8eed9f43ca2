#pragma once
#include <string>

#include "util/env.h"
#include "util/utf8.h"

namespace sorvel {

/// The endpoint named by the environment variable `name`, used verbatim, or
/// `fallback` when it is unset or not valid UTF-8. Read afresh on every call.
inline std::string endpoint_from_env(const char* name, const char* fallback) {
    std::string url = env_or(name, fallback);
    return utf8::is_valid(url) ? url : std::string(fallback);
}

}  // namespace sorvel
