// The program's end of the input-method relay (see im_relay.h): one
// connection per request, answered within a bound.
#include "platform/wayland/im_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/wayland/im_relay_wire.h"
#include "util/env.h"

namespace sorvel::platform::wayland {

namespace {

/// How long the relay may take to answer: a state needs one round trip with
/// the compositor, a commit one more after the text. A commit carries a
/// deadline short of it: the relay types nothing after that, so a text this
/// side gave up on is never typed behind its back.
constexpr std::chrono::milliseconds answer_wait{3000};
constexpr std::chrono::milliseconds commit_deadline{2000};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

/// The display's name as a file name: its last part, other bytes as "_".
std::string display_file_name() {
    std::string name = std::filesystem::path(env_or("WAYLAND_DISPLAY", "wayland-0")).filename().string();
    for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
    if (name.empty() || name == "." || name == "..") name = "wayland-0";
    return name;
}

/// Waits until `fd` can be read or written (`events`) or the deadline passes.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

/// One request, one answer; an error when no relay of this user answers.
Result<nlohmann::json> ask(const nlohmann::json& request) {
    const auto deadline = std::chrono::steady_clock::now() + answer_wait;
    const std::optional<std::string> path = relay_socket_path();
    if (!path) return err("no runtime folder for the input method relay");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path->size() >= sizeof address.sun_path) return err("the input method relay's path is too long");
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    // Non-blocking throughout: a relay that hangs costs this side its deadline, no more.
    Fd socket_fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (socket_fd.fd < 0) return err("cannot open a socket");
    if (::connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return err("no input method relay runs");
    if (!relay_wire::peer_is_same_user(socket_fd.fd)) return err("the input method relay runs as another user");
    const std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(socket_fd.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!ready(socket_fd.fd, POLLOUT, deadline)) return err("the input method relay did not take the request in time");
            continue;
        }
        if (n <= 0) return err("the input method relay closed the connection");
        sent += static_cast<std::size_t>(n);
    }
    std::string buffer;
    char chunk[4096];
    while (true) {
        if (std::optional<std::string> answer = relay_wire::take_line(buffer)) {
            nlohmann::json parsed = nlohmann::json::parse(*answer, nullptr, false);
            if (!parsed.is_object()) return err("the input method relay answered something else than JSON");
            return parsed;
        }
        if (!ready(socket_fd.fd, POLLIN, deadline)) return err("the input method relay did not answer in time");
        const ssize_t n = ::recv(socket_fd.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return err("the input method relay closed the connection");
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.size() > relay_wire::max_line_bytes) return err("the input method relay's answer is too long");
    }
}

}  // namespace

std::optional<std::string> relay_socket_path() {
    const std::string runtime = env_or("XDG_RUNTIME_DIR", "");
    if (runtime.empty() || !std::filesystem::path(runtime).is_absolute()) return std::nullopt;
    return (std::filesystem::path(runtime) / ("sorvel-input-method-" + display_file_name())).string();
}

std::optional<RelayState> relay_state() {
    Result<nlohmann::json> answer = ask({{"op", "state"}});
    if (!answer || answer->contains("error")) return std::nullopt;
    RelayState state;
    state.active = answer->value("active", false);
    if (auto it = answer->find("surrounding"); it != answer->end() && it->is_object()) {
        const nlohmann::json& s = *it;
        if (s.value("text", nlohmann::json()).is_string() && s.value("cursor", nlohmann::json()).is_number_unsigned() &&
            s.value("anchor", nlohmann::json()).is_number_unsigned())
            state.surrounding = Surrounding{s["text"].get<std::string>(), s["cursor"].get<std::uint32_t>(),
                                            s["anchor"].get<std::uint32_t>()};
    }
    return state;
}

Result<bool> relay_commit(std::string_view text) {
    Result<nlohmann::json> answer = ask(
        {{"op", "commit"}, {"text", std::string(text)}, {"deadline_ms", relay_wire::monotonic_ms() + commit_deadline.count()}});
    if (!answer) return Error{answer.error()};
    if (answer->value("ok", false)) return true;
    if (answer->value("inactive", false)) return false;
    return err(answer->value("error", std::string("the input method relay did not take the text")));
}

}  // namespace sorvel::platform::wayland
