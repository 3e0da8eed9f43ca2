#pragma once
// The routes of the service's listeners, one function per listener. Service::start
// builds each listener (limits, request log, error bodies) and hands it to its
// function; the handlers keep references to the service's parts, which outlive them.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sorvel::server {

class Accounts;
class Database;
class Listener;
class RecognizerPool;
class StreamTable;
struct ServiceConfig;

/// Recognition: POST /transcribe, the stream routes of transcribe_stream.h, GET /health.
void add_recognition_routes(Listener& listener, const ServiceConfig& config, RecognizerPool& recognizer,
                            StreamTable& streams);
/// Polishing: POST /enhance, GET /health.
void add_polishing_routes(Listener& listener, const ServiceConfig& config);
/// Accounts and support: POST /api/graphql, GET /health, GET and POST /admin-api/api/tickets,
/// POST /admin-api/api/feedback.
void add_api_routes(Listener& listener, const ServiceConfig& config, Database& db, Accounts& accounts);

/// Status logged for a request whose client left before its answer.
inline constexpr int status_client_gone = 499;

/// Compact JSON text; invalid UTF-8 in strings is replaced.
std::string dump(const nlohmann::ordered_json& j);
/// Answers `status` with the JSON `body`.
void reply(httplib::Response& res, int status, const std::string& body);
/// Marks the request served on this thread as left by its client, for the request log.
void mark_request_abandoned();
/// `path` as the request log shows it: a stream's id, which is all it takes to use the stream,
/// becomes "{id}".
std::string loggable_path(const std::string& path);

}  // namespace sorvel::server
