#pragma once
// Small fixtures for the dictation tests: a real HTTP server on loopback,
// environment variables set for one test, and a private HOME and TMPDIR.
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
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

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

/// A URL on loopback where nothing listens.
inline std::string unreachable_url(const std::string& path) {
    // A port the system hands out and that is closed again at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}

/// Sets (or, with nothing, unsets) an environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

/// A fresh directory for HOME (log file, last.wav) and one for TMPDIR (working files).
class PrivateDirs {
public:
    PrivateDirs()
        : m_root(make_root()), m_home_env("HOME", (m_root / "home").string()),
          m_tmp_env("TMPDIR", (m_root / "tmp").string()) {
        std::filesystem::create_directories(m_root / "home");
        std::filesystem::create_directories(m_root / "tmp");
    }
    ~PrivateDirs() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path tmp() const { return m_root / "tmp"; }
    std::filesystem::path log_dir() const { return home() / "Library/Logs/Sorvel"; }

    /// The lines of the event log, without their "[seconds] " prefix.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_dir() / "sorvel.log");
        std::string line;
        while (std::getline(in, line)) {
            auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }
    std::size_t count_log(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : log_lines()) n += l == line;
        return n;
    }
    std::vector<std::filesystem::path> tmp_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp())) out.push_back(e.path());
        return out;
    }

private:
    static std::filesystem::path make_root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-dictation-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        return made ? std::filesystem::path(made) : std::filesystem::path(pattern);
    }

    std::filesystem::path m_root;
    ScopedEnv m_home_env;
    ScopedEnv m_tmp_env;
};

/// A canned reply, and what the server received.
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
