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

#include "audio.h"
#include "build_config.h"
#include "db.h"
#include "graphql.h"
#include "polish.h"
#include "recognizer.h"
#include "support.h"
#include "wav.h"

namespace sorvel::server {

using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Each request is served start to finish on one pool thread; the pre-routing
// hook stamps its start and the logger reads it back.
thread_local Clock::time_point t_request_start;
thread_local bool t_request_started = false;

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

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

// Size limit, request log, JSON bodies for the errors the HTTP layer answers itself.
void prepare(httplib::Server& server, std::size_t max_body, const LogSink& log) {
    server.set_payload_max_length(max_body);
    // The library's default adds SO_REUSEPORT, which would let a second copy of
    // the service share a port unnoticed; a busy port must be an error instead.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_read_timeout(30, 0);
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_request_start = Clock::now();
        t_request_started = true;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
        long long ms = 0;
        if (t_request_started)
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_request_start).count();
        t_request_started = false;
        log(format_request_line(req.method, req.path, res.status, ms));
    });
    httplib::Server::HandlerWithResponse error_body = [max_body](const httplib::Request& req,
                                                                 httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = reason(res.status, max_body);
        // The HTTP library caps form-encoded bodies far lower than `max_body`.
        if (res.status == 413 && req.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
            text = "form-encoded bodies are limited to " + std::to_string(CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH) +
                   " bytes; send a JSON or audio/wav body";
        if (req.path == "/api/graphql")
            res.set_content(dump(ordered_json{{"errors", ordered_json::array({ordered_json{{"message", text}}})}}),
                            "application/json");
        else
            res.set_content(detail_body(text), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(std::move(error_body));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        reply(res, 500, detail_body("internal server error"));
    });
}

Result<int> bind(httplib::Server& server, const std::string& host, int port) {
    if (port == 0) {
        int bound = server.bind_to_any_port(host);
        if (bound > 0) return bound;
    } else if (server.bind_to_port(host, port)) {
        return port;
    }
    return err("cannot listen on " + host + ":" + std::to_string(port));
}

Status prepare_data_dir(const std::string& dir) {
    std::error_code ec;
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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err("cannot create " + path);
    ::close(fd);
    return ok_status();
}

const char* recognizer_state_name(RecognizerState state) {
    switch (state) {
        case RecognizerState::ready: return "ready";
        case RecognizerState::loading: return "loading";
        case RecognizerState::failed: return "failed";
    }
    return "failed";
}

}  // namespace

std::string configured_app_key() {
    const char* env = std::getenv("SORVEL_APP_API_KEY");
    if (env && *env) return env;
    return build::default_app_api_key;
}

Result<std::unique_ptr<Service>> Service::start(ServiceConfig config) {
    std::unique_ptr<Service> service(new Service());
    service->m_config = std::move(config);
    const ServiceConfig& cfg = service->m_config;
    if (auto status = prepare_data_dir(cfg.data_dir); !status) return err(status.error());
    std::string db_path = cfg.data_dir + "/sorvel-server.db";
    if (auto status = create_private_file(db_path); !status) return err(status.error());
    auto db = Database::open(db_path);
    if (!db) return err(db.error());
    service->m_db = std::move(*db);
    service->m_accounts = std::make_unique<Accounts>(*service->m_db, cfg.attempt_limits);
    service->m_recognizer = std::make_unique<RecognizerPool>(cfg.model_dir, cfg.decoders);

    Service& s = *service;
    s.m_asr = std::make_unique<httplib::Server>();
    s.m_polish = std::make_unique<httplib::Server>();
    s.m_api = std::make_unique<httplib::Server>();
    prepare(*s.m_asr, max_wav_bytes, cfg.log);
    prepare(*s.m_polish, max_json_bytes, cfg.log);
    prepare(*s.m_api, max_json_bytes, cfg.log);

    // ---- recognition ----
    s.m_asr->Post("/transcribe", [&s](const httplib::Request& req, httplib::Response& res) {
        auto wav = parse_wav(req.body);
        if (!wav) return reply(res, 400, detail_body(wav.error()));
        auto samples = resample_to_16k(mix_to_mono(*wav), wav->sample_rate);
        if (!samples) return reply(res, 500, detail_body(samples.error()));
        auto text = s.m_recognizer->recognize(*samples);
        if (!text) return reply(res, 503, detail_body(text.error()));
        reply(res, 200, dump(ordered_json{{"text", *text}}));
    });
    s.m_asr->Get("/health", [&s](const httplib::Request&, httplib::Response& res) {
        RecognizerState state = s.m_recognizer->state();
        reply(res, state == RecognizerState::failed ? 503 : 200,
              dump(ordered_json{{"status", state == RecognizerState::failed ? "error" : "ok"},
                                {"service", "transcribe"},
                                {"recognizer", recognizer_state_name(state)},
                                {"decoders", s.m_recognizer->loaded()}}));
    });

    // ---- polishing ----
    s.m_polish->Post("/enhance", [](const httplib::Request& req, httplib::Response& res) {
        auto request = parse_polish_request(req.body);
        if (!request) return reply(res, 400, detail_body(request.error()));
        reply(res, 200, dump(ordered_json{{"text", polish_text(request->text, request->lang, request->dictionary)}}));
    });
    s.m_polish->Get("/health", [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, dump(ordered_json{{"status", "ok"}, {"service", "enhance"}}));
    });

    // ---- accounts and support ----
    s.m_api->Post("/api/graphql", [&s](const httplib::Request& req, httplib::Response& res) {
        GraphqlRequestContext context{req.get_header_value("Authorization"), req.remote_addr};
        GraphqlReply result = execute_graphql(req.body, context, *s.m_accounts);
        reply(res, result.status, result.body);
    });
    s.m_api->Get("/api/graphql", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        reply(res, 405, dump(ordered_json{{"errors", ordered_json::array({ordered_json{{"message", "use POST"}}})}}));
    });
    s.m_api->Get("/health", [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, dump(ordered_json{{"status", "ok"}, {"service", "api"}}));
    });
    auto authorized = [&s](const httplib::Request& req, httplib::Response& res) {
        if (app_key_matches(req.get_header_value("X-App-Key"), s.m_config.app_key)) return true;
        reply(res, 401, detail_body("invalid or missing application key"));
        return false;
    };
    s.m_api->Get("/admin-api/api/tickets", [&s, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        JsonReply result = list_tickets(*s.m_db, req.get_param_value("email"));
        reply(res, result.status, result.body);
    });
    s.m_api->Post("/admin-api/api/tickets", [&s, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        JsonReply result = create_ticket(*s.m_db, req.body);
        reply(res, result.status, result.body);
    });
    s.m_api->Post("/admin-api/api/feedback", [&s, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        JsonReply result = submit_feedback(*s.m_db, req.body);
        reply(res, result.status, result.body);
    });

    auto asr = bind(*s.m_asr, cfg.host, cfg.asr_port);
    if (!asr) return err(asr.error());
    auto polish = bind(*s.m_polish, cfg.host, cfg.polish_port);
    if (!polish) return err(polish.error());
    auto api = bind(*s.m_api, cfg.host, cfg.api_port);
    if (!api) return err(api.error());
    s.m_asr_port = *asr;
    s.m_polish_port = *polish;
    s.m_api_port = *api;

    for (httplib::Server* server : {s.m_asr.get(), s.m_polish.get(), s.m_api.get()}) {
        s.m_threads.emplace_back([server] { server->listen_after_bind(); });
        // stop() only acts on a running server: wait until the loop has started.
        for (int waited = 0; !server->is_running() && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return service;
}

void Service::stop() {
    for (httplib::Server* server : {m_asr.get(), m_polish.get(), m_api.get()})
        if (server) server->stop();
    for (auto& thread : m_threads)
        if (thread.joinable()) thread.join();
    m_threads.clear();
}

Service::~Service() {
    stop();
    m_asr.reset();
    m_polish.reset();
    m_api.reset();
    m_recognizer.reset();
    m_accounts.reset();
    m_db.reset();
}

}  // namespace sorvel::server
