#pragma once
// One HTTP port on top of the HTTP library's server, with the bounds the library
// leaves open: the whole time a request may take to arrive (request line, headers
// and body together), the body size whatever its framing (refused as soon as it
// passes the limit), the system's listen queue, threads added as connections need
// them, and a stop that ends idle connections at once and gives running requests
// a grace period. A handler can ask whether its client is still there.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace sorvel::server {

struct ListenerLimits {
    std::size_t max_body_bytes = 1024 * 1024;
    std::chrono::milliseconds request_read_limit{20000};  // from the first byte (or the connection) to the body's end
    std::chrono::milliseconds idle_limit{5000};           // wait for the next request on a kept-alive connection
    std::chrono::milliseconds write_limit{10000};         // wait for the client to take more of a response
    std::size_t max_threads = 64;                         // connections served at once; more wait in a queue
};

class Listener : public httplib::Server {
public:
    explicit Listener(ListenerLimits limits);
    ~Listener() override;

    /// Routes POST `pattern` (a regular expression for the whole path, as the library's) to
    /// `handler`, the body read under the size limit first.
    void post(const std::string& pattern, Handler handler);
    /// Routes DELETE `pattern` to `handler`. Such a request carries no body: one announced is
    /// refused unread, and one not announced is not waited for.
    void del(const std::string& pattern, Handler handler);
    /// Called on the serving thread when a request has arrived, before routing.
    void on_request_start(std::function<void()> hook) { m_on_start = std::move(hook); }
    /// Binds `host`:`port` (0: any free port) with the system's listen queue; the bound port.
    Result<int> bind(const std::string& host, int port);
    /// Stops accepting; connections between requests end now, requests under way get `grace`.
    void begin_stop(std::chrono::milliseconds grace);

    /// False once the client of the request served on this thread has gone, or a stop's grace is over.
    static bool client_waiting();
    /// True when the listener serving this thread's request is stopping.
    static bool stopping_here();

private:
    class Connection;
    friend class Connection;
    static thread_local Connection* t_connection;  // the connection this thread serves

    /// Answers `status` without reading the rest of the request, and ends the connection after it.
    static void refuse(httplib::Response& res, int status);

    bool process_and_close_socket(socket_t sock) override;
    bool stopping() const { return m_stopping.load(); }
    bool routed_post(const std::string& path) const;
    /// Serves a DELETE request from the routes of del().
    HandlerResponse route_delete(const httplib::Request& req, httplib::Response& res) const;

    ListenerLimits m_limits;
    std::vector<std::regex> m_post_patterns;
    std::vector<std::pair<std::regex, Handler>> m_delete_routes;
    std::function<void()> m_on_start;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::chrono::steady_clock::rep> m_stop_deadline{0};
    int m_stop_event = -1;  // readable once a stop has begun
};

}  // namespace sorvel::server
