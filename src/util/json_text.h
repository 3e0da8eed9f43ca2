#pragma once
// JSON text that comes from outside (servers, pages, files) and JSON text we
// send: parsing never throws and refuses documents nested deeper than ours
// ever are (a deep document would exhaust the stack when its value is copied
// or compared); request bodies are written compactly.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

/// The deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t max_json_depth = 32;

/// True when no array or object in `text` is nested deeper than `limit`
/// (brackets inside strings do not count). Reads the text once, keeps no stack.
bool json_depth_within(std::string_view text, std::size_t limit = max_json_depth);

/// Parses `text` as one JSON value; the error is the JSON reader's description,
/// or "JSON nested too deeply" past `max_json_depth`.
Result<nlohmann::json> parse_json(std::string_view text);
/// Compact JSON text (no spaces between tokens); invalid UTF-8 is replaced, never thrown.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace sorvel
