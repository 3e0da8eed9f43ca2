#pragma once
// One thin wrapper over libcurl used by every HTTP client of the program.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

/// True when `url` names this machine's loopback interface: localhost,
/// 127.0.0.0/8 or [::1]. A URL that does not parse is not loopback.
bool is_loopback_url(const std::string& url);

}  // namespace sorvel::http
