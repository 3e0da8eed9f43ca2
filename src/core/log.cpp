#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/utf8.h"

namespace sorvel {

namespace {
std::mutex g_log_mutex;

unsigned long long unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<unsigned long long>(secs);
}
}  // namespace

void log_event(std::string_view raw) {
    // Server replies and page texts reach the log: it stays valid UTF-8.
    const std::string message = utf8::sanitize(raw);
    std::lock_guard<std::mutex> lock(g_log_mutex);

    std::string echoed(message);
    echoed.push_back('\n');
    std::fwrite(echoed.data(), 1, echoed.size(), stderr);
    std::fflush(stderr);

    const char* home = std::getenv("HOME");
    if (!home) return;
    std::filesystem::path dir = std::filesystem::path(home) / "Library/Logs/Sorvel";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

    std::string line = "[" + std::to_string(unix_seconds_now()) + "] ";
    line.append(message);
    line.push_back('\n');
    std::FILE* file = std::fopen((dir / "sorvel.log").c_str(), "a");
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

}  // namespace sorvel
