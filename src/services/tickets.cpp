/*
 * Reads the signed-in user from the settings store and exchanges support tickets with the admin
 * server as JSON over HTTP. Both ticket calls take the same path: the user is copied out of the
 * store, credentials are added to the request, and one shared helper sends it and reduces the
 * outcome to JSON or an error text. The store lock is held only for the copy, so a slow server
 * does not keep the store locked.
 */
#include "services/tickets.h"

#include <chrono>
#include <optional>

#include "core/settings.h"
#include "build_config.h"
#include "util/env.h"
#include "util/http.h"
#include "util/utf8.h"

namespace sorvel {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds ticket_timeout{12};

std::string admin_base() { return without_trailing_slashes(env_or("SORVEL_ADMIN_URL", build::default_admin_url)); }

std::string app_key() { return env_or("SORVEL_APP_API_KEY", build::default_app_api_key); }

struct TicketUser {
    std::string email;
    std::string id;
    std::string name;
    std::optional<std::string> token;  // the session token, once signed in with one
};

// Returns copies, so the result stays valid after the guard is released. A missing user or an
// empty e-mail ends the call here, before a request is built.
Result<TicketUser> ticket_user_context(Settings& settings) {
    auto guard = settings.store().lock();
    if (!guard) return err("store lock poisoned");
    const auto& user = (*guard)->user;
    if (!user) return err("not signed in");
    if (user->email.empty()) return err("no email");
    return TicketUser{user->email, user->id, user->name, (*guard)->token};
}

// The application key always; the user's session token too when there is one,
// so that a server which requires it can tell the caller from its key-holding peers.
void add_credentials(http::Request& request, const TicketUser& user) {
    request.headers.emplace_back("X-App-Key", app_key());
    if (user.token && !user.token->empty()) http::add_bearer(request, *user.token);
}

// Sends `request`; a missing response or an error status becomes `prefix` + the
// client's description, otherwise the body is parsed.
Result<json> exchange(const http::Request& request, const char* prefix) {
    auto response = http::send_for_json(request);
    if (!response) return err(prefix + response.error());
    // The status is tested before the body, so a 500 with a readable JSON body still reports only
    // its status.
    if (response->status >= 400)
        return err(prefix + std::string("the server answered with HTTP status ") + std::to_string(response->status));
    if (!response->json) return err("bad response: " + response->json.error());
    // The explicit move is needed because returning a member of a local would otherwise copy the
    // whole JSON tree.
    return std::move(response->json);
}

}  // namespace

// Lets callers append a path that begins with "/" without doubling the slash; text made only of
// slashes becomes empty.
std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string percent_encode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: as a negative char, anything above 0x7F would make `c >> 4` index
    // before the table. "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

Result<json> list_tickets(Settings& settings) {
    auto user = ticket_user_context(settings);
    if (!user) return Error{user.error()};
    http::Request request;
    request.method = "GET";
    // Without the encoding, a "+" or "&" in the e-mail would be read as query syntax; "+" is sent
    // as "%2B".
    request.url = admin_base() + "/api/tickets?email=" + percent_encode(user->email);
    add_credentials(request, *user);
    request.timeout = ticket_timeout;
    return exchange(request, "ticket list failed: ");
}

Result<json> create_ticket(Settings& settings, const std::string& subject, const std::string& message) {
    auto user = ticket_user_context(settings);
    if (!user) return Error{user.error()};
    std::string clean_subject = utf8::trim(subject);
    std::string clean_message = utf8::trim(message);
    // Tested after trimming, so text of nothing but whitespace is refused without contacting the
    // server.
    if (clean_subject.empty() || clean_message.empty()) return err("subject and message required");

    nlohmann::ordered_json body;
    body["email"] = user->email;
    body["user_id"] = user->id;
    body["name"] = user->name;
    body["subject"] = clean_subject;
    body["message"] = clean_message;

    http::Request request = http::post_json(admin_base() + "/api/tickets", body, ticket_timeout);
    add_credentials(request, *user);
    return exchange(request, "ticket create failed: ");
}

}  // namespace sorvel
