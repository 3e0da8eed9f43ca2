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
#include "http_listener.h"
#include "polish.h"
#include "recognizer.h"
#include "support.h"
#include "wav.h"

namespace sorvel::server {

using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

// Each request is served start to finish on one pool thread; the request-start
// hook stamps its start and the logger reads it back, with whether the client left.
thread_local Clock::time_point t_request_start;
thread_local bool t_request_started = false;
thread_local bool t_request_abandoned = false;

// Status logged for a request whose client left before its answer.
constexpr int status_client_gone = 499;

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
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
        long long ms = 0;
        if (t_request_started)
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_request_start).count();
        t_request_started = false;
        log(format_request_line(req.method, req.path, res.status, ms, t_request_abandoned ? "abandoned" : ""));
        t_request_abandoned = false;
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
    auto listener = [&cfg](std::size_t max_body) {
        ListenerLimits limits;
        limits.max_body_bytes = max_body;
        limits.request_read_limit = cfg.request_read_limit;
        limits.max_threads = cfg.threads_per_port;
        auto server = std::make_unique<Listener>(limits);
        prepare(*server, max_body, cfg.log);
        return server;
    };
    s.m_asr = listener(max_wav_bytes);
    s.m_polish = listener(max_json_bytes);
    s.m_api = listener(max_json_bytes);

    // ---- recognition ----
    s.m_asr->post("/transcribe", [&s](const httplib::Request& req, httplib::Response& res) {
        auto layout = read_wav_layout(req.body);
        if (!layout) return reply(res, 400, detail_body(layout.error()));
        if (layout->seconds() > max_audio_seconds)
            return reply(res, 413, detail_body("audio is longer than " + std::to_string(max_audio_seconds) + " s (" +
                                               std::to_string(static_cast<long long>(layout->seconds())) +
                                               " s); send at most " + std::to_string(max_audio_seconds) + " s"));
        const UpstreamAsr& upstream = s.m_config.upstream_asr;
        if (!upstream.url.empty()) {
            auto text = upstream_transcribe(upstream, req.body);
            if (text) return reply(res, 200, dump(ordered_json{{"text", *text}}));
            if (!upstream.fallback_builtin) return reply(res, 502, detail_body(text.error()));
            s.m_config.log(text.error() + "; using the built-in recogniser");
        }
        // The samples are built only once a decoder is free: a waiting request holds just its body.
        bool conversion_failed = false;
        auto audio = [&]() -> Result<std::vector<std::int16_t>> {
            auto wav = parse_wav(req.body);
            if (!wav) return err(wav.error());
            auto samples = resample_to_16k(mix_to_mono(*wav), wav->sample_rate);
            conversion_failed = !samples;
            return samples;
        };
        auto result = s.m_recognizer->recognize(audio, &Listener::client_waiting);
        if (!result) return reply(res, conversion_failed ? 500 : 503, detail_body(result.error()));
        if (result->abandoned && Listener::stopping_here())
            return reply(res, 503, detail_body("the service is stopping"));
        if (result->abandoned) {
            t_request_abandoned = true;
            return reply(res, status_client_gone, detail_body("the request was abandoned"));
        }
        reply(res, 200, dump(ordered_json{{"text", result->text}}));
    });
    s.m_asr->Get("/health", [&s](const httplib::Request&, httplib::Response& res) {
        RecognizerState state = s.m_recognizer->state();
        reply(res, state == RecognizerState::failed ? 503 : 200,
              dump(ordered_json{{"status", state == RecognizerState::failed ? "error" : "ok"},
                                {"service", "transcribe"},
                                {"recognizer", recognizer_state_name(state)},
                                {"decoders", s.m_recognizer->loaded()},
                                {"engine", s.m_config.upstream_asr.url.empty() ? "builtin"
                                           : s.m_config.upstream_asr.fallback_builtin ? "upstream, builtin fallback"
                                                                                       : "upstream"}}));
    });

    // ---- polishing ----
    s.m_polish->post("/enhance", [&s](const httplib::Request& req, httplib::Response& res) {
        auto request = parse_polish_request(req.body);
        if (!request) return reply(res, 400, detail_body(request.error()));
        if (const UpstreamPolisher& upstream = s.m_config.upstream_polisher; !upstream.url.empty()) {
            auto text = upstream_polish(upstream, request->text, request->lang, request->dictionary);
            if (text) return reply(res, 200, dump(ordered_json{{"text", *text}}));
            s.m_config.log(text.error() + "; using the rules");
        }
        reply(res, 200, dump(ordered_json{{"text", polish_text(request->text, request->lang, request->dictionary)}}));
    });
    s.m_polish->Get("/health", [&s](const httplib::Request&, httplib::Response& res) {
        reply(res, 200,
              dump(ordered_json{{"status", "ok"},
                                {"service", "enhance"},
                                {"engine", s.m_config.upstream_polisher.url.empty() ? "rules" : "upstream, rules fallback"}}));
    });

    // ---- accounts and support ----
    s.m_api->post("/api/graphql", [&s](const httplib::Request& req, httplib::Response& res) {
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
    // The account of the request's session token: false (answered already) when a token that was
    // sent or is required is missing or invalid; `user` stays empty when none was sent.
    auto session_user = [&s](const httplib::Request& req, httplib::Response& res, std::optional<UserRow>& user) {
        if (!req.has_header("Authorization")) {
            if (!s.m_config.require_session_token) return true;
            reply(res, 401, detail_body("a session token is required"));
            return false;
        }
        auto found = s.m_accounts->user_for_token(bearer_token(req.get_header_value("Authorization")));
        if (!found) reply(res, 500, detail_body(messages::internal));
        else if (!*found) reply(res, 401, detail_body("invalid or expired session token"));
        else user = **found;
        return user.has_value();
    };
    s.m_api->Get("/admin-api/api/tickets", [&s, authorized, session_user](const httplib::Request& req,
                                                                           httplib::Response& res) {
        std::optional<UserRow> user;
        if (!authorized(req, res) || !session_user(req, res, user)) return;
        std::string email = req.get_param_value("email");
        if (user) {
            if (email.empty()) email = user->email;
            auto asked = normalize_email(email);
            if (asked && *asked != user->email)
                return reply(res, 403, detail_body("the session token belongs to another account"));
        }
        JsonReply result = list_tickets(*s.m_db, email);
        reply(res, result.status, result.body);
    });
    s.m_api->post("/admin-api/api/tickets", [&s, authorized, session_user](const httplib::Request& req,
                                                                            httplib::Response& res) {
        std::optional<UserRow> user;
        if (!authorized(req, res) || !session_user(req, res, user)) return;
        JsonReply result = create_ticket(*s.m_db, req.body, user ? std::string_view(user->email) : std::string_view());
        reply(res, result.status, result.body);
    });
    s.m_api->post("/admin-api/api/feedback", [&s, authorized](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, res)) return;
        JsonReply result = submit_feedback(*s.m_db, req.body);
        reply(res, result.status, result.body);
    });

    auto asr = s.m_asr->bind(cfg.host, cfg.asr_port);
    if (!asr) return err(asr.error());
    auto polish = s.m_polish->bind(cfg.host, cfg.polish_port);
    if (!polish) return err(polish.error());
    auto api = s.m_api->bind(cfg.host, cfg.api_port);
    if (!api) return err(api.error());
    s.m_asr_port = *asr;
    s.m_polish_port = *polish;
    s.m_api_port = *api;

    for (Listener* server : {s.m_asr.get(), s.m_polish.get(), s.m_api.get()}) {
        s.m_threads.emplace_back([server] { server->listen_after_bind(); });
        // stop() only acts on a running server: wait until the loop has started.
        for (int waited = 0; !server->is_running() && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return service;
}

void Service::stop() {
    for (Listener* server : {m_asr.get(), m_polish.get(), m_api.get()})
        if (server) server->begin_stop(m_config.stop_grace);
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
