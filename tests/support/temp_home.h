#pragma once
// A private HOME and TMPDIR for one test: the log, the last recording and
// every working file land there, and all of it is removed afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/scoped_env.h"

namespace sorvel::test_support {

/// A fresh folder (removed when destroyed).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "sorvel-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        char* made = ::mkdtemp(pattern.data());
        m_path = made ? std::filesystem::path(made) : std::filesystem::path(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// HOME and TMPDIR pointed into a fresh folder for the life of the object.
class TempHome {
public:
    explicit TempHome(const std::string& prefix = "sorvel-test")
        : m_root(prefix), m_home_env("HOME", (m_root.path() / "home").string()),
          m_tmp_env("TMPDIR", (m_root.path() / "tmp").string()), m_state_env("XDG_STATE_HOME", std::nullopt) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(tmp());
    }

    std::filesystem::path home() const { return m_root.path() / "home"; }
    std::filesystem::path tmp() const { return m_root.path() / "tmp"; }
    std::filesystem::path log_dir() const { return home() / ".local/state/sorvel"; }
    std::filesystem::path log_file() const { return log_dir() / "sorvel.log"; }

    /// The event log as written.
    std::string log_text() const {
        std::ifstream in(log_file());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /// The lines of the event log, without their "[seconds] " prefix.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_file());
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
    TempDir m_root;
    ScopedEnv m_home_env;
    ScopedEnv m_tmp_env;
    ScopedEnv m_state_env;
};

}  // namespace sorvel::test_support
