#pragma once
// A real HTTP server on 127.0.0.1 for tests and benchmarks (cpp-httplib),
// with the two ways tests use it: routes of their own (Loopback), or one
// scripted answer for everything with a record of what came (LoopbackServer).
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test_support {

/// A cpp-httplib server on 127.0.0.1 and a free port, serving until destroyed.
class Loopback {
public:
    explicit Loopback(const std::function<void(httplib::Server&)>& routes) {
        routes(m_server);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() only reaches a server that is already running.
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Loopback() {
        m_server.stop();
        m_thread.join();
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

/// A loopback port with nothing listening on it (handed out by the system,
/// then closed again at once).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// A URL on loopback where nothing listens.
inline std::string unreachable_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(closed_port()) + path;
}

struct SeenRequest {
    std::string method;
    std::string target;  ///< path and query as sent
    std::map<std::string, std::string> headers;
    std::string body;
};

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

/// A loopback server that answers every GET and POST with `answer` (or
/// `script`, when set) and remembers what it was sent.
class LoopbackServer {
public:
    LoopbackServer()
        : m_loopback([this](httplib::Server& server) {
              auto handle = [this](const httplib::Request& req, httplib::Response& res) {
                  SeenRequest seen{req.method, req.target, {}, req.body};
                  for (const auto& [name, value] : req.headers) seen.headers[name] = value;
                  Answer a;
                  {
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_seen.push_back(seen);
                      a = m_script ? m_script(seen) : answer;
                  }
                  res.status = a.status;
                  if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
              };
              server.Get(".*", handle);
              server.Post(".*", handle);
          }) {}

    std::string url(const std::string& path = "") const { return m_loopback.url(path); }
    void script(std::function<Answer(const SeenRequest&)> fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(fn);
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    Answer answer;

private:
    // Declared first: built before the server starts answering, and the
    // server (below) stops before they go.
    std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
    std::function<Answer(const SeenRequest&)> m_script;
    Loopback m_loopback;
};

/// A canned reply, and what a route received.
struct Canned {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};
struct Received {
    std::mutex mutex;
    std::vector<httplib::Request> requests;
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.size();
    }
};

/// A POST route answering `reply` and recording each request.
inline void canned_route(httplib::Server& server, const std::string& path, const Canned& reply, Received& received) {
    server.Post(path, [reply, &received](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            received.requests.push_back(req);
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    });
}

}  // namespace sorvel::test_support
