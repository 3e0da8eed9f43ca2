#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int k_kept_logs = 2;  ///< rotated files kept beside the current one

/// Opens the log for appending, rotating it first when this line would take
/// it past the bound; -1 when it cannot be opened.
int open_log(const std::filesystem::path& dir, std::size_t adding) {
    const std::filesystem::path file = dir / k_log_name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) + adding > k_log_rotate_bytes) {
        for (int i = k_kept_logs; i >= 1; --i) {
            const std::filesystem::path from = i == 1 ? file : dir / (std::string(k_log_name) + "." + std::to_string(i - 1));
            std::rename(from.c_str(), (dir / (std::string(k_log_name) + "." + std::to_string(i))).c_str());
        }
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // A log written by an older version (or another umask) may be wider.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);
    return fd;
}

/// The state folder the log was last written in. It is made (and made
/// private) the first time, and again only when it has gone since.
std::optional<std::filesystem::path> g_log_dir;

/// Writes `file_message` to the log file and `echoed_message` (when given,
/// else the same) to standard error.
void write_line(std::string_view file_message, const std::string_view* echoed_message) {
    const std::string message = utf8::sanitize(file_message);
    std::string echoed = echoed_message ? utf8::sanitize(*echoed_message) : message;
    echoed.push_back('\n');
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fwrite(echoed.data(), 1, echoed.size(), stderr);
    std::fflush(stderr);

    const std::optional<std::filesystem::path> dir = state_dir();
    if (!dir) return;
    if (dir != g_log_dir) {
        if (!ensure_state_dir()) return;
        g_log_dir = dir;
    }
    std::string line = "[" + std::to_string(unix_seconds_now()) + "] ";
    line.append(message);
    line.push_back('\n');
    int fd = open_log(*dir, line.size());
    if (fd < 0 && errno == ENOENT && ensure_state_dir()) fd = open_log(*dir, line.size());
    if (fd < 0) return;
    for (std::size_t at = 0; at < line.size();) {
        const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::optional<std::filesystem::path> ensure_state_dir() {
    std::optional<std::filesystem::path> dir = state_dir();
    if (!dir) return std::nullopt;
    // Every missing folder on the way is made private (as the XDG base
    // directories are meant to be); existing ones are left as they are.
    std::filesystem::path at;
    for (const auto& part : *dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_mode & 077) ::chmod(dir->c_str(), 0700);
    return dir;
}

void log_event(std::string_view message) { write_line(message, nullptr); }

void log_event_private(std::string_view message, std::string_view echoed) { write_line(message, &echoed); }

}  // namespace sorvel
