/*
 * Sends one GraphQL call and sorts the outcome in a fixed order: a transport failure, a body that
 * is not JSON, a body that is not an object, reported GraphQL errors, and last the data.
 */
#include "services/gql.h"

#include <chrono>

#include "core/log.h"
#include "build_config.h"
#include "util/env.h"
#include "util/http.h"

namespace sorvel {

using nlohmann::json;

Result<json> gql(const std::string& query, const json& variables, const std::optional<std::string>& token, std::chrono::seconds timeout) {
    nlohmann::ordered_json body;
    body["query"] = query;
    body["variables"] = variables;
    http::Request request = http::post_json(env_or("SORVEL_API_URL", build::default_api_url), body, timeout);
    if (token) http::add_bearer(request, *token);

    auto response = http::send_for_json(request);
    if (!response) {
        log_event("gql transport error: " + response.error());
        return err("network error \u2014 check your connection");
    }

    const Result<json>& reply = response->json;
    if (!reply) {
        // The status picks the wording for a body that does not parse: 200 gives "invalid server
        // response: ", 502 gives "server error: ".
        const char* prefix = response->status < 400 ? "invalid server response: " : "server error: ";
        return err(prefix + reply.error());
    }
    if (!reply->is_object()) return json(nullptr);

    auto errors = reply->find("errors");
    // Checked before `data`, so a reply carrying both fails and its partial data is dropped; an
    // empty array counts as no error.
    if (errors != reply->end() && errors->is_array() && !errors->empty()) {
        const json& first = errors->front();
        if (first.is_object()) {
            auto message = first.find("message");
            if (message != first.end() && message->is_string()) return err(message->get<std::string>());
        }
        return err("request failed");
    }
    auto data = reply->find("data");
    return data == reply->end() ? json(nullptr) : *data;
}

}  // namespace sorvel
