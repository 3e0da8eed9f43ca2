#pragma once
// Helpers for tests against a real X server: an Xvfb of the test's own, and
// child processes (xdotool, probe programs) with their output.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvel::test_support {

/// The next line (without its line feed) from `fd`, keeping what follows it in
/// `buffer`; nothing at end of output or when `timeout` passes.
inline std::optional<std::string> read_line_from(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd < 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

/// A child process whose standard output is read line by line. Killed (and
/// reaped) when the object goes away.
class Child {
public:
    /// Starts `argv` (looked up in PATH); standard error is kept unless `quiet`.
    explicit Child(const std::vector<std::string>& argv, bool quiet = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            if (quiet) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    /// The next line of output (without its line feed), or nothing at end of output or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        return read_line_from(m_out, m_buffer, timeout);
    }

    /// Reads lines until one starts with `prefix`; answers it, or nothing on timeout.
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = read_line(left);
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line;
        }
    }

    /// Waits for the process to end; answers its exit status (-1 when killed).
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

/// Runs `argv` to its end; answers the exit status and the whole standard output.
struct Ran {
    int status;
    std::string out;
};
inline Ran run(const std::vector<std::string>& argv) {
    Child child(argv);
    std::string out;
    while (auto line = child.read_line(std::chrono::seconds(20))) out += *line + "\n";
    return Ran{child.wait(), out};
}

/// An Xvfb of the test's own on a display it picks itself (-displayfd), with
/// one 1440 × 900 × 24 screen. DISPLAY names it while the object lives.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            // The server ends with the test process even when the test leaves it running.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1440x900x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
            char chunk[32];
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            number.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return;
        m_display = ":" + number.substr(0, number.find('\n'));
        ::setenv("DISPLAY", m_display.c_str(), 1);
    }
    ~Xvfb() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    /// ":N" once the server is up; empty when it could not be started.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace sorvel::test_support
