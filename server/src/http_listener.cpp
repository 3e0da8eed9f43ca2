#include "http_listener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "util/job_queue.h"

namespace sorvel::server {

namespace {

using Clock = std::chrono::steady_clock;

// Threads are started as connections need them, up to a cap, and stay until shutdown.
class ElasticPool final : public httplib::TaskQueue {
public:
    explicit ElasticPool(std::size_t max_threads) : m_max(std::max<std::size_t>(1, max_threads)) {}

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(m_threads_mutex);
        if (!m_jobs.post(std::move(job)).taker_waiting && m_threads.size() < m_max)
            m_threads.emplace_back([this] {
                while (std::optional<JobQueue::Job> next = m_jobs.take()) (*next)();
            });
    }

    void shutdown() override {
        m_jobs.close(false);  // the connections taken in are still served
        std::lock_guard lock(m_threads_mutex);
        for (auto& thread : m_threads) thread.join();
    }

private:
    std::size_t m_max;
    JobQueue m_jobs;
    std::mutex m_threads_mutex;
    std::vector<std::thread> m_threads;
};

// Milliseconds left until `until`, at most a minute (long waits go round again).
int millis_until(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void describe_address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// The Content-Length header: nullopt when absent, 0 with `valid` false when malformed.
std::optional<std::uint64_t> content_length(const httplib::Request& req, bool& valid) {
    valid = true;
    if (!req.has_header("Content-Length")) return std::nullopt;
    std::string text = req.get_header_value("Content-Length");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    valid = ec == std::errc() && end == text.data() + text.size() && !text.empty();
    return valid ? value : 0;
}

}  // namespace

// One accepted connection: a stream whose reads end at the request's deadline,
// at once on a stop when no request is under way, and at the stop's grace end otherwise.
class Listener::Connection final : public httplib::Stream {
public:
    Connection(int fd, Listener& owner) : m_fd(fd), m_owner(owner) {}

    /// A request may start now and must have arrived by `deadline`.
    void begin_request(Clock::time_point deadline) {
        m_deadline = deadline;
        m_request_bytes = m_have - m_used;
        close_after = false;
    }
    /// Waits for the first byte of a next request; false when none came by `until` or a stop began.
    bool wait_for_request(Clock::time_point until) const { return m_used < m_have || wait(POLLIN, until, true); }
    bool stopping() const { return m_owner.stopping(); }
    /// True while the client has not closed its end and no stop's grace is over.
    bool client_waiting() const {
        if (m_owner.stopping() && Clock::now() >= stop_deadline()) return false;
        pollfd p{m_fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) < 0) return true;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    }
    /// After a refused body: the answer has gone out; what the client still sends (at most
    /// `most` bytes, for two seconds) is read and dropped, so that closing does not reset the
    /// connection before a client that sends all before it reads has seen the answer.
    void linger(std::size_t most) const {
        ::shutdown(m_fd, SHUT_WR);
        auto until = Clock::now() + std::chrono::seconds(2);
        char buffer[16384];
        for (std::size_t drained = 0; drained < most;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, millis_until(until)) <= 0) return;
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            drained += static_cast<std::size_t>(n);
        }
    }

    bool is_readable() const override { return m_used < m_have || wait(POLLIN, m_deadline, m_request_bytes == 0); }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + m_owner.m_limits.write_limit, false); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_used == m_have) {
            if (!wait(POLLIN, m_deadline, m_request_bytes == 0)) return -1;
            ssize_t n;
            do n = ::recv(m_fd, m_buffer, sizeof m_buffer, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            m_have = static_cast<std::size_t>(n);
            m_used = 0;
            m_request_bytes += m_have;
        }
        std::size_t n = std::min(size, m_have - m_used);
        std::memcpy(ptr, m_buffer + m_used, n);
        m_used += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { describe_address(m_fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { describe_address(m_fd, false, ip, port); }
    socket_t socket() const override { return m_fd; }

    bool close_after = false;  // the rest of the request was not read: no further request on this connection

private:
    Clock::time_point stop_deadline() const { return Clock::time_point(Clock::duration(m_owner.m_stop_deadline.load())); }

    // Waits for `events` until `until`; during a stop, at once when `idle`, else until the grace is over.
    bool wait(short events, Clock::time_point until, bool idle) const {
        while (true) {
            bool stopping = m_owner.stopping();
            Clock::time_point limit = until;
            if (stopping) {
                if (idle) return false;
                limit = std::min(limit, stop_deadline());
            }
            if (Clock::now() >= limit) return false;
            pollfd fds[2] = {{m_fd, events, 0}, {m_owner.m_stop_event, POLLIN, 0}};
            int n = ::poll(fds, stopping ? 1 : 2, std::max(1, millis_until(limit)));
            if (n < 0 && errno != EINTR) return false;
            if (n > 0 && fds[0].revents) return true;  // ready, or an error the next call reports
        }
    }

    int m_fd;
    Listener& m_owner;
    Clock::time_point m_deadline = Clock::time_point::max();
    std::size_t m_request_bytes = 0;
    char m_buffer[16384];
    std::size_t m_have = 0, m_used = 0;
};

thread_local Listener::Connection* Listener::t_connection = nullptr;

void Listener::refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_header("Connection", "close");
    if (t_connection) t_connection->close_after = true;
}

Listener::Listener(ListenerLimits limits) : m_limits(limits) {
    m_stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // An answer goes out as headers and then body: with Nagle's algorithm the body would wait for
    // the client's delayed acknowledgement of the headers, some 40 ms on every keep-alive request.
    set_tcp_nodelay(true);
    set_payload_max_length(m_limits.max_body_bytes);
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(m_limits.idle_limit).count()));
    new_task_queue = [max = m_limits.max_threads] { return new ElasticPool(max); };
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (m_on_start) m_on_start();
        if (req.method == "DELETE") return route_delete(req, res);
        // The library would read the body of any other request whole before answering 404.
        bool has_body = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
        if (has_body && !(req.method == "POST" && routed_post(req.path))) {
            refuse(res, 404);
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });
    set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        bool valid = true;
        auto length = content_length(req, valid);
        if (valid && (!length || *length <= m_limits.max_body_bytes)) return 100;
        refuse(res, valid ? 413 : 400);
        return res.status;
    });
}

Listener::~Listener() {
    if (m_stop_event >= 0) ::close(m_stop_event);
}

bool Listener::routed_post(const std::string& path) const {
    return std::any_of(m_post_patterns.begin(), m_post_patterns.end(),
                       [&](const std::regex& pattern) { return std::regex_match(path, pattern); });
}

void Listener::del(const std::string& pattern, Handler handler) {
    m_delete_routes.emplace_back(std::regex(pattern), std::move(handler));
}

httplib::Server::HandlerResponse Listener::route_delete(const httplib::Request& req, httplib::Response& res) const {
    for (const auto& [pattern, handler] : m_delete_routes) {
        if (!std::regex_match(req.path, pattern)) continue;
        bool valid = true;
        auto length = content_length(req, valid);
        if (!valid || (length && *length > 0) || req.has_header("Transfer-Encoding")) {
            refuse(res, 400);
            return HandlerResponse::Handled;
        }
        // The library reads a body before routing a DELETE: without one to read, it is served here.
        httplib::Request served = req;
        std::regex_match(served.path, served.matches, pattern);
        handler(served, res);
        return HandlerResponse::Handled;
    }
    refuse(res, 404);
    return HandlerResponse::Handled;
}

void Listener::post(const std::string& path, Handler handler) {
    m_post_patterns.emplace_back(path);
    Post(path, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& read) {
        std::size_t limit = m_limits.max_body_bytes;
        // The library turns form-encoded bodies into parameters only up to its own, smaller limit.
        if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
            limit = std::min<std::size_t>(limit, CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH);
        if (req.is_multipart_form_data()) return refuse(res, 400);
        bool valid = true;
        auto length = content_length(req, valid);
        if (!valid) return refuse(res, 400);
        if (length && *length > limit) return refuse(res, 413);
        std::string body;
        bool too_large = false;
        bool complete = read([&](const char* data, std::size_t size) {
            if (size > limit - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (too_large) return refuse(res, 413);
        if (!complete) return refuse(res, 400);  // cut off: too slow, broken chunks or the client left
        httplib::Request whole = req;
        whole.body = std::move(body);
        handler(whole, res);
    });
}

Result<int> Listener::bind(const std::string& host, int port) {
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return err("cannot listen on " + host + ":" + std::to_string(port));
    // The library listens with a queue of 5: a burst of connections would meet SYN retries.
    if (::listen(svr_sock_, SOMAXCONN) != 0) return err("cannot listen on " + host + ":" + std::to_string(bound));
    return bound;
}

void Listener::begin_stop(std::chrono::milliseconds grace) {
    if (!m_stopping) {
        m_stop_deadline = (Clock::now() + grace).time_since_epoch().count();
        m_stopping = true;
        std::uint64_t one = 1;
        if (m_stop_event >= 0 && ::write(m_stop_event, &one, sizeof one) < 0) {
            // the flag is set: waits notice the stop at their next wake-up
        }
    }
    stop();
}

bool Listener::client_waiting() { return !t_connection || t_connection->client_waiting(); }

bool Listener::stopping_here() { return t_connection && t_connection->stopping(); }

bool Listener::process_and_close_socket(socket_t sock) {
    Connection connection(sock, *this);
    t_connection = &connection;
    bool ok = true;
    for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
        // A connection that sends nothing holds its thread only for the idle limit; a request's
        // time to arrive runs from its first byte.
        if (!connection.wait_for_request(Clock::now() + m_limits.idle_limit)) break;
        connection.begin_request(Clock::now() + m_limits.request_read_limit);
        bool closed = false;
        bool last = served + 1 == keep_alive_max_count_ || stopping();
        ok = process_request(connection, last, closed, nullptr);
        if (!ok || closed || last || connection.close_after || stopping()) break;
    }
    t_connection = nullptr;
    if (connection.close_after) connection.linger(2 * m_limits.max_body_bytes);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace sorvel::server
