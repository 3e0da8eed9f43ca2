// The accounts and support listener's routes.
#include <optional>
#include <string_view>

#include "accounts.h"
#include "db.h"
#include "graphql.h"
#include "http_listener.h"
#include "routes.h"
#include "service.h"
#include "support.h"

namespace sorvel::server {

using nlohmann::ordered_json;

namespace {

// POST /api/graphql (GET is refused) and the listener's GET /health.
void add_account_routes(Listener& listener, Accounts& accounts) {
    listener.post("/api/graphql", [&accounts](const httplib::Request& req, httplib::Response& res) {
        // A request without the header gives an empty string here, so execute_graphql sees no
        // difference between a missing and a blank one.
        GraphqlRequestContext context{req.get_header_value("Authorization"), req.remote_addr};
        GraphqlReply result = execute_graphql(req.body, context, accounts);
        reply(res, result.status, result.body);
    });
    // Without this route httplib would answer a GET with 404. The body set here also keeps the
    // listener's error handler from writing its own.
    listener.Get("/api/graphql", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        reply(res, 405, dump(ordered_json{{"errors", ordered_json::array({ordered_json{{"message", "use POST"}}})}}));
    });
    listener.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, dump(ordered_json{{"status", "ok"}, {"service", "api"}}));
    });
}

// Tickets and feedback under /admin-api/api, with the application key.
void add_support_routes(Listener& listener, const ServiceConfig& config, Database& db, Accounts& accounts) {
    // False means the 401 is already written, so the caller must return without touching the
    // response.
    auto authorized = [&config](const httplib::Request& req, httplib::Response& res) {
        if (app_key_matches(req.get_header_value("X-App-Key"), config.app_key)) return true;
        reply(res, 401, detail_body("invalid or missing application key"));
        return false;
    };
    // The account of the request's session token: false (answered already) when a token that was
    // sent or is required is missing or invalid; `user` stays empty when none was sent.
    auto session_user = [&config, &accounts](const httplib::Request& req, httplib::Response& res,
                                             std::optional<UserRow>& user) {
        if (!req.has_header("Authorization")) {
            if (config.allow_app_key_tickets) return true;
            reply(res, 401, detail_body("a session token is required"));
            return false;
        }
        // The result has two layers: a failed lookup is the service's fault and gives 500, while a
        // lookup that worked but found no account gives 401.
        auto found = accounts.user_for_token(bearer_token(req.get_header_value("Authorization")));
        if (!found) reply(res, 500, detail_body(messages::internal));
        else if (!*found) reply(res, 401, detail_body("invalid or expired session token"));
        else user = **found;
        // `user` must come in empty: it is filled only in the branch that wrote no answer, so
        // having a value is the same as being allowed to go on.
        return user.has_value();
    };
    // The two checks are captured by copy because they are locals of this function, which has
    // returned by the time a request arrives.
    listener.Get("/admin-api/api/tickets", [&db, authorized, session_user](const httplib::Request& req,
                                                                            httplib::Response& res) {
        std::optional<UserRow> user;
        // The key is checked first, and `||` stops at the first failure, so only one error answer
        // is written.
        if (!authorized(req, res) || !session_user(req, res, user)) return;
        std::string email = req.get_param_value("email");
        // With a session, a missing address means the account's own, and one that normalises to a
        // different account's gets 403. Without a session the address goes to list_tickets as it
        // was sent.
        if (user) {
            if (email.empty()) email = user->email;
            auto asked = normalize_email(email);
            if (asked && *asked != user->email)
                return reply(res, 403, detail_body("the session token belongs to another account"));
        }
        JsonReply result = list_tickets(db, email);
        reply(res, result.status, result.body);
    });
    listener.post("/admin-api/api/tickets", [&db, authorized, session_user](const httplib::Request& req,
                                                                             httplib::Response& res) {
        std::optional<UserRow> user;
        if (!authorized(req, res) || !session_user(req, res, user)) return;
        // The view points into `user`, which lives until the handler returns; an empty view stands
        // for a request without a session.
        JsonReply result = create_ticket(db, req.body, user ? std::string_view(user->email) : std::string_view());
        reply(res, result.status, result.body);
    });
    // Feedback needs the application key alone; a session token is not looked at.
    listener.post("/admin-api/api/feedback", [&db, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        JsonReply result = submit_feedback(db, req.body);
        reply(res, result.status, result.body);
    });
}

}  // namespace

void add_api_routes(Listener& listener, const ServiceConfig& config, Database& db, Accounts& accounts) {
    add_account_routes(listener, accounts);
    add_support_routes(listener, config, db, accounts);
}

}  // namespace sorvel::server
