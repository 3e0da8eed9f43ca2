#pragma once
// The account server's GraphQL client.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

/// Posts one GraphQL document to SORVEL_API_URL (or the built-in endpoint) and
/// answers the reply's `data` (null when absent) or one line of error text.
/// Blocks for up to `timeout`; logs only transport failures, never the token.
Result<nlohmann::json> gql(const std::string& query, const nlohmann::json& variables,
                           const std::optional<std::string>& token,
                           std::chrono::seconds timeout = std::chrono::seconds(25));

}  // namespace sorvel
