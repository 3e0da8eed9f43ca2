#pragma once
// JSON request bodies, parsed with a bound on nesting: a parsed value is copied,
// printed and freed recursively, so its depth is what costs stack.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.h"

namespace sorvel::server {

inline constexpr std::size_t max_json_depth = 64;

/// Parses a request body; fails on invalid JSON and on arrays and objects nested deeper than max_json_depth.
Result<nlohmann::json> parse_json_body(std::string_view body);

}  // namespace sorvel::server
