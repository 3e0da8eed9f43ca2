#pragma once
// Signing in, registering, checking and ending the account session. Every
// session change is saved and announced with "session-changed"; the token
// never leaves the Store except towards the account server.
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

class AppHandle;
class Settings;

/// Installs the session from a "login"/"register" reply object; answers the payload.
Result<nlohmann::ordered_json> apply_session(AppHandle& app, Settings& settings, const nlohmann::json& reply);
/// Signs in with the trimmed e-mail and the password as typed.
Result<nlohmann::ordered_json> auth_login(AppHandle& app, Settings& settings, const std::string& email,
                                          const std::string& password);
/// Registers with the trimmed name and e-mail and the password as typed.
Result<nlohmann::ordered_json> auth_register(AppHandle& app, Settings& settings, const std::string& name,
                                             const std::string& email, const std::string& password);
/// Checks the stored token with the server; never fails (answers the current payload).
nlohmann::ordered_json refresh_me(AppHandle& app, Settings& settings);
/// Forgets the session locally, then asks the server to revoke the token
/// (at most 5 s; its answer changes nothing).
Result<nlohmann::ordered_json> auth_logout(AppHandle& app, Settings& settings);

}  // namespace sorvel
