#pragma once
// Test fixtures for the account services: a scripted HTTP server on loopback,
// environment overrides, and an AppState whose store.json lives in a fresh
// temporary directory that is also HOME (so the log file lands there too).
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "support/fake_app.h"
#include "support/file_text.h"

namespace sorvel::test_support {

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

/// An HTTP server on 127.0.0.1 that answers every request with `answer`
/// (or `script`, when set) and remembers what it was sent.
class LoopbackServer {
public:
    LoopbackServer() {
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
        m_server.Get(".*", handle);
        m_server.Post(".*", handle);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        m_server.stop();
        m_thread.join();
    }

    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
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
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
    std::function<Answer(const SeenRequest&)> m_script;
};

/// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) setenv(m_name, m_old->c_str(), 1);
        else unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

/// A loopback port with nothing listening on it (bound once, then released).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}


/// A fresh directory that is HOME and holds store.json, with an AppState and a FakeApp.
struct ServicesFixture {
    std::filesystem::path dir;
    ScopedEnv home;
    AppState state;
    FakeApp app;

    ServicesFixture()
        : dir(make_dir()), home("HOME", dir.string()) {
        **state.store_path->lock() = dir / "config" / "store.json";
    }
    ~ServicesFixture() { std::filesystem::remove_all(dir); }

    std::filesystem::path store_file() const { return dir / "config" / "store.json"; }
    std::filesystem::path log_file() const { return dir / "Library/Logs/Sorvel/sorvel.log"; }
    std::filesystem::path feedback_file() const { return dir / "config" / "feedback.jsonl"; }
    Store store() { return **state.store->lock(); }
    void set_store(const Store& s) { **state.store->lock() = s; }

private:
    static std::filesystem::path make_dir() {
        static int counter = 0;
        auto d = std::filesystem::temp_directory_path() /
                 ("sorvel-services-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }
};

}  // namespace sorvel::test_support
