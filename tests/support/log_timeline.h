#pragma once
// A recording shell that keeps log lines and events on one timeline, in the
// order they happened: before each event it takes in the log lines written
// since the last one. HOME points at a temporary folder meanwhile, so the log
// file is the test's own.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/fake_app.h"
#include "support/temp_home.h"

namespace sorvel::test_support {


class TimelineApp : public FakeApp {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string text;  ///< "log <message>" or "event <name> <payload json>"
        Clock::time_point at;
    };

    explicit TimelineApp(std::filesystem::path log_file) : m_log_file(std::move(log_file)) {}

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            take_log_lines();
            m_entries.push_back({"event " + event + " " + payload.dump(), Clock::now()});
        }
        m_changed.notify_all();
        FakeApp::emit(event, payload);
    }

    /// The timeline so far, log lines written after the last event included.
    std::vector<std::string> timeline() {
        std::lock_guard<std::mutex> lock(m_mutex);
        take_log_lines();
        std::vector<std::string> out;
        for (const auto& e : m_entries) out.push_back(e.text);
        return out;
    }

    /// Entries so far, with their time of arrival (log lines get the time they were seen).
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        take_log_lines();
        return m_entries;
    }

    /// Waits until `count` events named `name` have arrived; answers the arrival
    /// of the last of them, or nothing on timeout.
    std::optional<Clock::time_point> wait_for(const std::string& name, std::size_t count,
                                              std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<Clock::time_point> at;
        m_changed.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& e : m_entries)
                if (e.text.rfind("event " + name + " ", 0) == 0 && ++seen == count) {
                    at = e.at;
                    return true;
                }
            return false;
        });
        return at;
    }

    /// Waits until the log has the line `message` (without its time prefix);
    /// false on timeout. The log is a file: it is looked at every 5 ms.
    bool wait_for_log(const std::string& message, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                take_log_lines();
                for (const auto& e : m_entries)
                    if (e.text == "log " + message) return true;
            }
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void take_log_lines() {
        std::ifstream in(m_log_file);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(m_log_offset));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            m_log_offset += line.size() + 1;
            auto close = line.find("] ");
            m_entries.push_back({"log " + (close == std::string::npos ? line : line.substr(close + 2)), Clock::now()});
        }
    }

    std::filesystem::path m_log_file;
    std::size_t m_log_offset = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

}  // namespace sorvel::test_support
