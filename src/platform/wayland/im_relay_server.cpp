// The relay's compositor end (see im_relay.h): the input method of a
// compositor that starts it itself. It holds the input-method-v1 context of
// the focused text input, commits the texts the program sends, and tells the
// program whether a text input takes them and what surrounds its caret.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input-method-unstable-v1-client-protocol.h"
#include "platform/wayland/im_relay.h"
#include "platform/wayland/im_relay_wire.h"
#include "util/utf8.h"

namespace sorvel::platform::wayland {

namespace {

/// A commit carries at most this many bytes (a Wayland message holds 4096).
constexpr std::size_t max_commit_bytes = 3000;
/// Programs connected at once; more are refused until one leaves.
constexpr std::size_t max_clients = 8;

struct RelayContext {
    zwp_input_method_context_v1* context = nullptr;
    std::uint32_t serial = 0;  // of the text input state last heard
    std::optional<Surrounding> surrounding;
};

struct Relay {
    wl_display* display = nullptr;
    zwp_input_method_v1* input_method = nullptr;
    RelayContext current;
    /// Counts activations and deactivations: a text whose pieces saw it change went to two
    /// text inputs (or to none), whatever the context pointers say.
    std::uint64_t changes = 0;
};

void on_surrounding_text(void* data, zwp_input_method_context_v1*, const char* text, std::uint32_t cursor,
                         std::uint32_t anchor) {
    static_cast<Relay*>(data)->current.surrounding = Surrounding{text ? text : "", cursor, anchor};
}
void on_reset(void*, zwp_input_method_context_v1*) {}
void on_content_type(void*, zwp_input_method_context_v1*, std::uint32_t, std::uint32_t) {}
void on_invoke_action(void*, zwp_input_method_context_v1*, std::uint32_t, std::uint32_t) {}
void on_commit_state(void* data, zwp_input_method_context_v1*, std::uint32_t serial) {
    static_cast<Relay*>(data)->current.serial = serial;
}
void on_preferred_language(void*, zwp_input_method_context_v1*, const char*) {}
const zwp_input_method_context_v1_listener context_listener{on_surrounding_text, on_reset,        on_content_type,
                                                            on_invoke_action,    on_commit_state, on_preferred_language};

void on_activate(void* data, zwp_input_method_v1*, zwp_input_method_context_v1* context) {
    auto* relay = static_cast<Relay*>(data);
    ++relay->changes;
    // The compositor deactivates the old context first; one it did not is left to that
    // deactivation, which destroys it.
    relay->current = RelayContext{context, 0, std::nullopt};
    zwp_input_method_context_v1_add_listener(context, &context_listener, relay);
}
void on_deactivate(void* data, zwp_input_method_v1*, zwp_input_method_context_v1* context) {
    auto* relay = static_cast<Relay*>(data);
    ++relay->changes;
    if (relay->current.context == context) relay->current = RelayContext{};
    if (context) zwp_input_method_context_v1_destroy(context);
}
const zwp_input_method_v1_listener input_method_listener{on_activate, on_deactivate};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* relay = static_cast<Relay*>(data);
    if (std::string(interface) == zwp_input_method_v1_interface.name && !relay->input_method) {
        relay->input_method =
            static_cast<zwp_input_method_v1*>(wl_registry_bind(registry, name, &zwp_input_method_v1_interface, 1));
        zwp_input_method_v1_add_listener(relay->input_method, &input_method_listener, relay);
    }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

constexpr const char* compositor_gone = "the input method lost its compositor";

nlohmann::json state_answer(Relay& relay) {
    if (wl_display_roundtrip(relay.display) < 0) return {{"ok", false}, {"error", compositor_gone}};
    nlohmann::json answer = {{"active", relay.current.context != nullptr}};
    if (relay.current.context && relay.current.surrounding)
        answer["surrounding"] = {{"text", relay.current.surrounding->text},
                                 {"cursor", relay.current.surrounding->cursor},
                                 {"anchor", relay.current.surrounding->anchor}};
    return answer;
}

nlohmann::json commit_answer(Relay& relay, const std::string& text, std::int64_t deadline_ms) {
    // The focus may have moved since the program asked: the latest first.
    if (wl_display_roundtrip(relay.display) < 0) return {{"ok", false}, {"error", compositor_gone}};
    if (!relay.current.context)
        return {{"ok", false}, {"inactive", true}, {"error", "no text field takes input from the input method"}};
    if (text.find('\0') != std::string::npos) return {{"ok", false}, {"error", "cannot type a NUL character"}};
    // A program that has stopped waiting would say the text was not typed.
    if (relay_wire::monotonic_ms() > deadline_ms) return {{"ok", false}, {"error", "the request came too late to be typed"}};
    const std::uint64_t changes = relay.changes;
    const nlohmann::json moved = {{"ok", false}, {"error", "the text field changed while typing"}};
    std::string piece;
    for (char32_t c : utf8::decode(text)) {
        const std::size_t before = piece.size();
        utf8::append(piece, c);
        if (piece.size() > max_commit_bytes) {
            std::string rest = piece.substr(before);
            piece.resize(before);
            zwp_input_method_context_v1_commit_string(relay.current.context, relay.current.serial, piece.c_str());
            if (wl_display_roundtrip(relay.display) < 0) return {{"ok", false}, {"error", compositor_gone}};
            if (relay.changes != changes) return moved;
            piece = std::move(rest);
        }
    }
    if (!piece.empty())
        zwp_input_method_context_v1_commit_string(relay.current.context, relay.current.serial, piece.c_str());
    // Handled by the compositor, and so passed on to the text input.
    if (wl_display_roundtrip(relay.display) < 0) return {{"ok", false}, {"error", compositor_gone}};
    if (relay.changes != changes) return moved;
    return {{"ok", true}};
}

nlohmann::json answer_to(Relay& relay, const std::string& line) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.value("op", nlohmann::json()).is_string())
        return {{"ok", false}, {"error", "each request is one JSON object with an op"}};
    const std::string op = request["op"].get<std::string>();
    if (op == "state") return state_answer(relay);
    if (op == "commit") {
        if (!request.value("text", nlohmann::json()).is_string() ||
            !request.value("deadline_ms", nlohmann::json()).is_number_integer())
            return {{"ok", false}, {"error", "commit needs a text and a deadline"}};
        return commit_answer(relay, request["text"].get<std::string>(), request["deadline_ms"].get<std::int64_t>());
    }
    return {{"ok", false}, {"error", "unknown op " + op}};
}

struct Client {
    int fd = -1;
    std::string buffer;
};

/// Listens on `path`: the relay the compositor started last serves the socket,
/// so a new one takes the path over from an older one (bound under a name of
/// its own first, then moved there in one step). -1 when the path is
/// something else than a socket or the socket cannot be made.
int listen_on(const std::string& path, struct stat& bound_file) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "sorvel-input-method: %s is not a socket; left alone\n", path.c_str());
        return -1;
    }
    const std::string fresh = path + "." + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fresh.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, fresh.c_str(), fresh.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(fresh.c_str());
    const mode_t mask = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(fd, 8) != 0 || ::lstat(fresh.c_str(), &bound_file) != 0 ||
        ::rename(fresh.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "sorvel-input-method: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(fresh.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Removes `path` only while it is still the socket file this relay bound
/// (a newer relay may have taken it over).
void unlink_own(const std::string& path, const struct stat& bound_file) {
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && there.st_ino == bound_file.st_ino && there.st_dev == bound_file.st_dev)
        ::unlink(path.c_str());
}

/// Reads what `client` sent and answers each whole line; false once it has
/// left or misbehaved.
bool serve_client(Relay& relay, Client& client) {
    char chunk[4096];
    const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) client.buffer.append(chunk, static_cast<std::size_t>(n));
    if (client.buffer.size() > relay_wire::max_line_bytes) return false;
    while (std::optional<std::string> line = relay_wire::take_line(client.buffer)) {
        const std::string answer =
            answer_to(relay, *line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        for (std::size_t sent = 0; sent < answer.size();) {
            const ssize_t w = ::send(client.fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += static_cast<std::size_t>(w);
        }
    }
    return true;
}

}  // namespace

int serve_input_method_relay() {
    Relay relay;
    // The compositor that starts its input method hands it its connection
    // ($WAYLAND_SOCKET), which libwayland takes first.
    relay.display = wl_display_connect(nullptr);
    if (!relay.display) {
        std::fprintf(stderr, "sorvel-input-method: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(relay.display);
    wl_registry_add_listener(registry, &registry_listener, &relay);
    wl_display_roundtrip(relay.display);
    if (!relay.input_method) {
        std::fprintf(stderr,
                     "sorvel-input-method: the compositor offers no input method to this process (it is started by "
                     "the compositor as its input method)\n");
        wl_display_disconnect(relay.display);
        return 1;
    }
    const std::optional<std::string> path = relay_socket_path();
    struct stat bound_file {};
    const int listener = path ? listen_on(*path, bound_file) : -1;
    if (listener < 0) {
        if (!path) std::fprintf(stderr, "sorvel-input-method: no runtime folder ($XDG_RUNTIME_DIR)\n");
        wl_display_disconnect(relay.display);
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    std::fprintf(stderr, "sorvel-input-method: serving %s\n", path->c_str());

    std::vector<Client> clients;
    int status = 0;
    for (bool running = true; running;) {
        bool failed = false;
        while (!failed && wl_display_prepare_read(relay.display) != 0)
            failed = wl_display_dispatch_pending(relay.display) < 0;
        if (failed) {
            std::fprintf(stderr, "sorvel-input-method: the compositor connection failed\n");
            status = 1;
            break;
        }
        wl_display_flush(relay.display);
        std::vector<pollfd> fds = {{wl_display_get_fd(relay.display), POLLIN, 0}, {listener, POLLIN, 0},
                                   {signal_fd, POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(relay.display);
            status = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(relay.display) < 0) {
                status = 1;
                break;
            }
        } else {
            wl_display_cancel_read(relay.display);
        }
        if (wl_display_dispatch_pending(relay.display) < 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
            std::fprintf(stderr, "sorvel-input-method: the compositor closed the connection\n");
            status = 1;
            break;
        }
        if (fds[2].revents & POLLIN) running = false;
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (!(fds[3 + i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            if (!serve_client(relay, clients[i])) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && (clients.size() >= max_clients || !relay_wire::peer_is_same_user(fd))) ::close(fd);
            else if (fd >= 0) clients.push_back({fd, {}});
        }
    }
    for (const Client& c : clients) ::close(c.fd);
    unlink_own(*path, bound_file);
    ::close(listener);
    if (signal_fd >= 0) ::close(signal_fd);
    if (relay.current.context) zwp_input_method_context_v1_destroy(relay.current.context);
    zwp_input_method_v1_destroy(relay.input_method);
    wl_registry_destroy(registry);
    wl_display_disconnect(relay.display);
    return status;
}

}  // namespace sorvel::platform::wayland
