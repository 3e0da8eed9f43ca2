#pragma once
// Support tickets on the admin API, for the signed-in user's e-mail.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

class Settings;

/// `text` without trailing "/" characters (all of them).
std::string without_trailing_slashes(std::string_view text);
/// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex).
std::string percent_encode(std::string_view text);

/// The user's tickets: the server's JSON reply, unchanged.
Result<nlohmann::json> list_tickets(Settings& settings);
/// Opens a ticket with the trimmed subject and message; answers the server's JSON reply.
Result<nlohmann::json> create_ticket(Settings& settings, const std::string& subject, const std::string& message);

}  // namespace sorvel
