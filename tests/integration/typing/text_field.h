#pragma once
// Drives the text field client (text_field_client.cpp): a GTK entry in a
// process of its own, spoken to over its standard input and output.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "integration/input/x_session.h"

namespace sorvel::test_support {

/// A helper program spoken to over its standard input and output: one
/// command per line, one JSON line in answer, {"ready":true} when it is up.
class DrivenProcess {
public:
    /// Starts `program` with the arguments `first` and `second` (when given);
    /// `environment` entries ("NAME=value") are added to its environment.
    DrivenProcess(const std::string& program, const std::string& first, std::vector<std::string> environment = {},
                  const char* second = nullptr) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (auto& e : environment) ::putenv(e.data());
            ::execl(program.c_str(), program.c_str(), first.c_str(), second, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~DrivenProcess() {
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    DrivenProcess(const DrivenProcess&) = delete;
    DrivenProcess& operator=(const DrivenProcess&) = delete;

    /// True once the program says it is ready.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto line = read_line(timeout);
        return line && line->find("\"ready\"") != std::string::npos;
    }

    /// Sends one command and answers the client's reply.
    nlohmann::json command(const std::string& line) {
        std::string data = line + "\n";
        if (::write(m_in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return nullptr;
        auto reply = read_line(std::chrono::seconds(20));
        if (!reply) return nullptr;
        return nlohmann::json::parse(*reply, nullptr, false);
    }

private:
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        return read_line_from(m_out, m_buffer, timeout);
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

/// The text field client: a GTK entry (or text view) in a process of its own.
class TextField : public DrivenProcess {
public:
    /// Starts the client with the window title `title`; `mode` "multiline"
    /// asks for a text view that keeps tabs and line breaks.
    TextField(const std::string& program, const std::string& title, std::vector<std::string> environment = {},
              const char* mode = nullptr)
        : DrivenProcess(program, title, std::move(environment), mode) {}

    std::string text() {
        auto state = command("get");
        return state.is_object() ? state.value("text", std::string()) : std::string();
    }
    void set_text(const std::string& text) { command("set " + nlohmann::json(text).dump()); }
    void set_caret(int offset) { command("caret " + std::to_string(offset)); }
    void select(int from, int to) { command("select " + std::to_string(from) + " " + std::to_string(to)); }

    /// Polls until the field's text satisfies `done`; false after `timeout`.
    template <typename Done>
    bool wait_for(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(text())) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    /// Polls until the field holds `expected`; answers the text last seen.
    std::string wait_text(const std::string& expected, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string seen;
        wait_for([&](const std::string& now) { return (seen = now) == expected; }, timeout);
        return seen;
    }
};

}  // namespace sorvel::test_support
