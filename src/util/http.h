#pragma once
// One thin wrapper over libcurl used by every HTTP client of the program, and
// the one way they send JSON and read JSON answers.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};  ///< overall limit for the whole exchange
};

struct Response {
    long status = 0;
    std::string body;
};

/// Performs the exchange. Any HTTP status is a response; only a transport
/// failure (no connection, time limit, bad URL) is an error, with libcurl's text.
Result<Response> send(const Request& request);

/// A POST of `body` to `url` as compact JSON, with its Content-Type.
Request post_json(std::string url, const nlohmann::ordered_json& body, std::chrono::milliseconds timeout);

/// Adds "Authorization: Bearer <token>".
void add_bearer(Request& request, const std::string& token);

/// An answer with its body read as JSON (depth-bounded, see json_text.h):
/// `json` is the value, or why the body is not JSON.
struct JsonResponse {
    long status = 0;
    Result<nlohmann::json> json;
};

/// Performs the exchange and reads the body as JSON. As with send(), any
/// HTTP status is an answer and only a transport failure is an error: the
/// caller decides what a status or a body that is not JSON means.
Result<JsonResponse> send_for_json(const Request& request);

/// True when `url` names this machine's loopback interface: localhost,
/// 127.0.0.0/8 or [::1]. A URL that does not parse is not loopback.
bool is_loopback_url(const std::string& url);

}  // namespace sorvel::http
