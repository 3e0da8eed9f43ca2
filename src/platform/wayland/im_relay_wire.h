#pragma once
// The relay's socket, as both of its ends use it (see im_relay.h).
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace sorvel::platform::wayland::relay_wire {

/// A request or answer line is at most this long (a dictation is far shorter).
constexpr std::size_t max_line_bytes = 1 << 20;

/// Whether the process at the other end of `fd` runs as this process's user.
inline bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == getuid();
}

/// Milliseconds of CLOCK_MONOTONIC, the clock both ends read (a commit's deadline).
inline std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// Takes the first whole line out of `buffer` (without its line feed).
inline std::optional<std::string> take_line(std::string& buffer) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

}  // namespace sorvel::platform::wayland::relay_wire
