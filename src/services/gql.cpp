#include "services/gql.h"

#include <chrono>

#include "core/log.h"
#include "build_config.h"
#include "util/json_text.h"
#include "util/env.h"
#include "util/http.h"

namespace sorvel {

using nlohmann::json;

Result<json> gql(const std::string& query, const json& variables, const std::optional<std::string>& token, std::chrono::seconds timeout) {
    http::Request request;
    request.method = "POST";
    request.url = env_or("SORVEL_API_URL", build::default_api_url);
    request.headers.emplace_back("Content-Type", "application/json");
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.timeout = timeout;
    nlohmann::ordered_json body;
    body["query"] = query;
    body["variables"] = variables;
    request.body = compact_json(body);

    auto response = http::send(request);
    if (!response) {
        log_event("gql transport error: " + response.error());
        return err("network error \u2014 check your connection");
    }

    auto reply = parse_json(response->body);
    if (!reply) {
        const char* prefix = response->status < 400 ? "invalid server response: " : "server error: ";
        return err(prefix + reply.error());
    }
    if (!reply->is_object()) return json(nullptr);

    auto errors = reply->find("errors");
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
