#pragma once
// JSON text at the edges of the account services: outside replies are parsed
// without letting an exception escape, request bodies written compactly.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

/// Parses `text` as one JSON value; the error is the JSON reader's description.
Result<nlohmann::json> parse_json(std::string_view text);
/// Compact JSON text (no spaces between tokens); invalid UTF-8 is replaced, never thrown.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace sorvel
