/*
 * Signs the user in and out over GraphQL and keeps the token and user in the settings store. Login
 * and registration pass their part of the reply to apply_session, while refresh_me checks a stored
 * token against the server. Each change to the session goes through change_and_announce as
 * "session-changed", whose payload is what callers get back.
 */
#include "services/auth.h"

#include "core/settings.h"
#include "services/dashboard.h"
#include "services/gql.h"
#include "core/app_handle.h"
#include "util/utf8.h"

namespace sorvel {

using nlohmann::json;

namespace {

constexpr const char* login_document =
    "mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }";
constexpr const char* register_document =
    "mutation($e:String!,$n:String!,$p:String!){ register(email:$e,name:$n,password:$p){ token user{ id email "
    "name } } }";
constexpr const char* profile_document = "{ me { id email name } }";
constexpr const char* logout_document = "mutation { logout }";
constexpr std::chrono::seconds logout_timeout{5};

// The member `key` of `value`, or null when `value` is no object or lacks it.
json member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? json(nullptr) : *it;
}

}  // namespace

// Token and user are stored in one change, so no listener sees one without the other. A reply
// without a string token, such as a null "login", is an error and leaves the store as it was.
Result<nlohmann::ordered_json> apply_session(AppHandle& app, Settings& settings, const json& reply) {
    json token = member(reply, "token");
    if (!token.is_string()) return err("no token returned");
    UserRec user = user_from_json(member(reply, "user"));
    return change_and_announce(app, settings, "session-changed", [&](Store& store) {
        store.token = token.get<std::string>();
        store.user = std::move(user);
    });
}

Result<nlohmann::ordered_json> auth_login(AppHandle& app, Settings& settings, const std::string& email, const std::string& password) {
    // The email is trimmed but the password goes as typed, since spaces may belong to it.
    json variables = {{"e", utf8::trim(email)}, {"p", password}};
    auto data = gql(login_document, variables, std::nullopt);
    if (!data) return Error{data.error()};
    return apply_session(app, settings, member(*data, "login"));
}

Result<nlohmann::ordered_json> auth_register(AppHandle& app, Settings& settings, const std::string& name, const std::string& email,
                           const std::string& password) {
    json variables = {{"e", utf8::trim(email)}, {"n", utf8::trim(name)}, {"p", password}};
    auto data = gql(register_document, variables, std::nullopt);
    if (!data) return Error{data.error()};
    return apply_session(app, settings, member(*data, "register"));
}

nlohmann::ordered_json refresh_me(AppHandle& app, Settings& settings) {
    std::optional<std::string> token;
    {
        // The lock covers only the copy of the token, so the store is not held during the request.
        auto guard = settings.store().lock();
        if (guard) token = (*guard)->token;
    }
    if (!token) return dashboard_snapshot(settings);

    auto data = gql(profile_document, json::object(), token);
    // A failed request says nothing about the token, so the session stays; only an answer without
    // a user ends it below.
    if (!data) return dashboard_snapshot(settings);

    json me = member(*data, "me");
    auto payload = change_and_announce(app, settings, "session-changed", [&](Store& store) {
        if (!me.is_null()) {
            store.user = user_from_json(me);
        } else {
            store.token.reset();
            store.user.reset();
        }
    });
    return payload ? std::move(payload).value() : dashboard_snapshot(settings);
}

Result<nlohmann::ordered_json> auth_logout(AppHandle& app, Settings& settings) {
    std::optional<std::string> token;
    auto payload = change_and_announce(app, settings, "session-changed", [&](Store& store) {
        token = std::move(store.token);
        // Moving from an optional leaves it engaged with a moved-from string, so the reset is what
        // really removes the token.
        store.token.reset();
        store.user.reset();
    });
    // Signed out here first; then the server forgets the token too. Its answer
    // changes nothing: an unreachable server leaves a token nobody holds, to
    // expire there.
    if (payload && token) (void)gql(logout_document, json::object(), token, logout_timeout);
    return payload;
}

}  // namespace sorvel
