/*
 * Runs three HTTP listeners, for recognition, polishing and accounts, in one process. Starting
 * builds the shared parts first, then the listeners whose handlers refer to them, binds all three
 * ports, and only then gives each listener a thread. Shutting down goes the other way: the
 * listeners stop, their threads are joined, and the parts go last. Thread-local values carry a
 * request's start time and whether its client left from the start hook and the handlers to the
 * logger, which works because one thread serves the whole request.
 */
#include "service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_config.h"
#include "db.h"
#include "http_listener.h"
#include "recognizer.h"
#include "routes.h"
#include "support.h"

namespace sorvel::server {

using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Each request is served start to finish on one pool thread; the request-start
// hook stamps its start and the logger reads it back, with whether the client left.
thread_local Clock::time_point t_request_start;
// Lets the logger write 0 ms when no start was stamped, instead of measuring from an older request
// on the same thread.
thread_local bool t_request_started = false;
thread_local bool t_request_abandoned = false;

std::string reason(int status, std::size_t max_body) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request body is larger than " + std::to_string(max_body) + " bytes";
        case 414: return "request line is too long";
        case 500: return "internal server error";
        default: return "request failed";
    }
}

// Request log and JSON bodies for the errors the HTTP layer answers itself.
void prepare(Listener& server, std::size_t max_body, const LogSink& log) {
    // The library's default adds SO_REUSEPORT, which would let a second copy of
    // the service share a port unnoticed; a busy port must be an error instead.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.on_request_start([] {
        t_request_start = Clock::now();
        t_request_started = true;
        t_request_abandoned = false;
    });
    // The sink is captured by copy, so the logger does not depend on the caller's object.
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
        long long ms = 0;
        if (t_request_started)
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_request_start).count();
        t_request_started = false;
        log(format_request_line(req.method, loggable_path(req.path), res.status, ms,
                                t_request_abandoned ? "abandoned" : ""));
        // Pool threads are reused: a flag left set could mark a later request as abandoned.
        t_request_abandoned = false;
    });
    httplib::Server::HandlerWithResponse error_body = [max_body](const httplib::Request& req,
                                                                 httplib::Response& res) {
        // Handlers that answer an error write their own body, which is kept; only bare statuses
        // get a text here.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = reason(res.status, max_body);
        // The HTTP library caps form-encoded bodies far lower than `max_body`.
        if (res.status == 413 && req.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
            text = "form-encoded bodies are limited to " + std::to_string(CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH) +
                   " bytes; send a JSON or audio/wav body";
        // GraphQL clients look for an "errors" array, so this path gets that shape even when the
        // request never reached its handler.
        if (req.path == "/api/graphql")
            res.set_content(dump(ordered_json{{"errors", ordered_json::array({ordered_json{{"message", text}}})}}),
                            "application/json");
        else
            res.set_content(detail_body(text), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(std::move(error_body));
    // The exception's own text is not passed on; the client sees only this fixed message.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        reply(res, 500, detail_body("internal server error"));
    });
}

Status prepare_data_dir(const std::string& dir) {
    std::error_code ec;
    // Permissions are set only on a folder made here; one that already exists keeps its own.
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return err("cannot create data folder " + dir + ": " + ec.message());
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    if (!std::filesystem::is_directory(dir, ec)) return err("data folder " + dir + " is not a folder");
    return ok_status();
}

// The database holds password hashes: create it readable by the owner only.
Status create_private_file(const std::string& path) {
    // The mode counts only when this call creates the file, so it has to run before the database
    // is opened. Without O_EXCL or O_TRUNC an existing database is opened with its contents
    // untouched.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err("cannot create " + path);
    ::close(fd);
    return ok_status();
}

// A listener with the service's limits, its request log and JSON bodies for the HTTP layer's own errors.
std::unique_ptr<Listener> make_listener(const ServiceConfig& cfg, std::size_t max_body) {
    ListenerLimits limits;
    limits.max_body_bytes = max_body;
    limits.request_read_limit = cfg.request_read_limit;
    limits.max_threads = cfg.threads_per_port;
    auto server = std::make_unique<Listener>(limits);
    prepare(*server, max_body, cfg.log);
    return server;
}

}  // namespace

// The library's default handler throws on invalid UTF-8, so a single bad byte in a text would lose
// the whole answer.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// Must be called on the thread that serves the request, before its log line is written; the flag
// is thread-local.
void mark_request_abandoned() { t_request_abandoned = true; }

std::string configured_app_key() {
    const char* env = std::getenv("SORVEL_APP_API_KEY");
    // A variable that is set but empty counts as unset and gives the built-in default.
    if (env && *env) return env;
    return build::default_app_api_key;
}

Result<std::unique_ptr<Service>> Service::start(ServiceConfig config) {
    std::unique_ptr<Service> service(new Service());
    // The configuration is stored before anything is built because the handlers keep references to
    // m_config.
    service->m_config = std::move(config);
    // An early return destroys the half-built service; stop() skips listeners that do not exist
    // yet.
    if (auto status = service->open_parts(); !status) return err(status.error());
    service->add_listeners();
    if (auto status = service->bind_listeners(); !status) return err(status.error());
    service->run_listeners();
    return service;
}

// The order follows the dependencies: folder, private file, database, then the accounts on the
// database and the streams on the recogniser. The decoders load in the background, so this returns
// before they are ready.
Status Service::open_parts() {
    const ServiceConfig& cfg = m_config;
    if (auto status = prepare_data_dir(cfg.data_dir); !status) return status;
    std::string db_path = cfg.data_dir + "/sorvel-server.db";
    if (auto status = create_private_file(db_path); !status) return status;
    auto db = Database::open(db_path);
    if (!db) return err(db.error());
    m_db = std::move(*db);
    m_accounts = std::make_unique<Accounts>(*m_db, cfg.attempt_limits);
    m_recognizer = std::make_unique<RecognizerPool>(cfg.model_dir, cfg.decoders);
    m_streams = std::make_unique<StreamTable>(*m_recognizer, cfg.stream_limits);
    return ok_status();
}

void Service::add_listeners() {
    // The size limit given here also appears in the 413 text, so each listener reports its own.
    m_asr = make_listener(m_config, max_wav_bytes);
    add_recognition_routes(*m_asr, m_config, *m_recognizer, *m_streams);
    m_polish = make_listener(m_config, max_json_bytes);
    add_polishing_routes(*m_polish, m_config);
    m_api = make_listener(m_config, max_json_bytes);
    add_api_routes(*m_api, m_config, *m_db, *m_accounts);
}

// All ports are bound before any listener thread starts, so a busy port makes start() fail before
// a request is served. The port members are set only once all three binds have succeeded.
Status Service::bind_listeners() {
    const ServiceConfig& cfg = m_config;
    auto asr = m_asr->bind(cfg.host, cfg.asr_port);
    if (!asr) return err(asr.error());
    auto polish = m_polish->bind(cfg.host, cfg.polish_port);
    if (!polish) return err(polish.error());
    auto api = m_api->bind(cfg.host, cfg.api_port);
    if (!api) return err(api.error());
    m_asr_port = *asr;
    m_polish_port = *polish;
    m_api_port = *api;
    return ok_status();
}

void Service::run_listeners() {
    for (Listener* server : {m_asr.get(), m_polish.get(), m_api.get()}) {
        // The pointer is captured by value, since the loop variable changes with the next
        // listener. The wait below gives up after 2000 sleeps of 1 ms, at least two seconds, and
        // goes on either way.
        m_threads.emplace_back([server] { server->listen_after_bind(); });
        // stop() only acts on a running server: wait until the loop has started.
        for (int waited = 0; !server->is_running() && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Service::stop() {
    // All listeners are told to stop before the first join, so none keeps running while another is
    // waited for. After a failed start some may be null.
    for (Listener* server : {m_asr.get(), m_polish.get(), m_api.get()})
        if (server) server->begin_stop(m_config.stop_grace);
    for (auto& thread : m_threads)
        if (thread.joinable()) thread.join();
    // With the list empty, a second call, such as the destructor's after an explicit stop(), has
    // nothing to join.
    m_threads.clear();
}

Service::~Service() {
    stop();
    // Users go before what they use: handlers refer to all the parts, streams to the recogniser,
    // accounts to the database. The recogniser's destructor also requires that no recognition is
    // still running.
    m_asr.reset();
    m_polish.reset();
    m_api.reset();
    m_streams.reset();
    m_recognizer.reset();
    m_accounts.reset();
    m_db.reset();
}

}  // namespace sorvel::server
