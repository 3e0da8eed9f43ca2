#pragma once
// sorvel-server's three HTTP listeners and their routes:
//   recognition  POST /transcribe                      GET /health
//                POST /transcribe/stream[/{id}[/end]]  DELETE /transcribe/stream/{id}
//   polishing    POST /enhance                         GET /health
//   accounts     POST /api/graphql                     GET /health
//                GET, POST /admin-api/api/tickets      POST /admin-api/api/feedback
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "request_log.h"
#include "transcribe_stream.h"
#include "util/result.h"
#include "upstream.h"

namespace sorvel::server {

class Database;
class Listener;
class RecognizerPool;

inline constexpr std::size_t max_wav_bytes = 32u * 1024 * 1024;
inline constexpr std::size_t max_json_bytes = 1024 * 1024;
inline constexpr int max_audio_seconds = 120;

struct ServiceConfig {
    std::string host = "127.0.0.1";
    int asr_port = 30308;  // 0: any free port
    int polish_port = 31107;
    int api_port = 30300;
    std::string data_dir;
    std::string model_dir;
    std::size_t decoders = 1;
    std::string app_key;
    AttemptLimits attempt_limits;
    std::chrono::milliseconds request_read_limit{20000};  // request line, headers and body together
    std::chrono::milliseconds stop_grace{3000};            // running requests may finish within this on stop
    StreamLimits stream_limits;                            // recognition streams (transcribe_stream.h)
    std::size_t threads_per_port = 64;
    // Support tickets need the account's session token: the application key ships with every
    // client, so it names no caller. Allowed, the key alone will do (for older clients); a
    // token that is sent is checked either way.
    bool allow_app_key_tickets = false;
    UpstreamAsr upstream_asr;  // url empty: PocketSphinx only
    UpstreamPolisher upstream_polisher;  // url empty: the rules only
    LogSink log = log_to_stderr;
};

/// The application key: SORVEL_APP_API_KEY when set and not empty, else the build setting.
std::string configured_app_key();

class Service {
public:
    /// Opens the database, binds the three ports and starts serving on background threads.
    static Result<std::unique_ptr<Service>> start(ServiceConfig config);
    /// Stops (see stop()), then releases decoders and database.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Stops the listeners: connections between requests end at once, running requests get
    /// `stop_grace` to finish (decoding stops then); safe to call more than once.
    void stop();
    int asr_port() const { return m_asr_port; }
    int polish_port() const { return m_polish_port; }
    int api_port() const { return m_api_port; }
    RecognizerPool& recognizer() { return *m_recognizer; }

private:
    Service() = default;
    /// The data folder, database, accounts and decoders.
    Status open_parts();
    /// The three listeners with their routes (routes.h).
    void add_listeners();
    /// Binds the listeners in turn; the first port that cannot be had is the error.
    Status bind_listeners();
    /// Starts each listener's loop on its own thread and waits until it runs.
    void run_listeners();

    ServiceConfig m_config;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<RecognizerPool> m_recognizer;
    std::unique_ptr<StreamTable> m_streams;  // holds decoders of m_recognizer
    std::unique_ptr<Listener> m_asr, m_polish, m_api;
    int m_asr_port = 0, m_polish_port = 0, m_api_port = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace sorvel::server
