#include "platform/wayland/wayland_link.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/wayland/keymap_plan.h"
#include "platform/wayland/link_state.h"
#include "platform/session.h"
#include "util/env.h"
#include "util/job_queue.h"
#include "util/thread_name.h"

namespace sorvel::platform::wayland {

namespace {

/// The session's Wayland display, by libwayland's own rule ($WAYLAND_DISPLAY,
/// else "wayland-0"), but only in a Wayland session, so that an X session
/// never probes a stray socket.
wl_display* connect_display() {
    if (display_session_name() != "wayland") return nullptr;
    const std::string name = env_or("WAYLAND_DISPLAY", "");
    return wl_display_connect(name.empty() ? nullptr : name.c_str());
}

// ---- the seat's keyboard: only its keymap matters here -------------------

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* s = static_cast<LinkState*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The size counts the terminating NUL, which strnlen leaves out of the string; its
            // bound also keeps the read inside the mapping when there is no NUL.
            std::string text(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
            munmap(map, size);
            // Our own generated keymaps come back here while our keyboard was
            // the last to type; they are not the user's layout.
            if (!is_generated_keymap(text) && !text.empty()) s->layout_keymap = std::move(text);
        }
    }
    // The descriptor is ours once the event arrives, whatever the format, so it is closed on every
    // path; otherwise each new keymap would leak one.
    close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
// libwayland calls through these slots when an event arrives, so events of no interest still need
// an empty handler.
const wl_keyboard_listener keyboard_listener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* s = static_cast<LinkState*>(data);
    s->seat_capabilities = caps;
    // Capabilities come again when the seat's devices change. The null check keeps a single
    // keyboard object, and clearing the pointer on loss lets a later keyboard be bound. The last
    // layout_keymap stays throughout.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s->keyboard) {
        s->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(s->keyboard, &keyboard_listener, s);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && s->keyboard) {
        wl_keyboard_release(s->keyboard);
        s->keyboard = nullptr;
    }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener{on_capabilities, on_seat_name};

// ---- the input method ------------------------------------------------------

void on_activate(void* data, zwp_input_method_v2*) {
    auto* s = static_cast<LinkState*>(data);
    // Only noted here: a job may run between this event and its done, and must go on seeing the
    // previous state until then.
    s->pending_active = true;
    s->pending_surrounding.reset();
}
void on_deactivate(void* data, zwp_input_method_v2*) {
    auto* s = static_cast<LinkState*>(data);
    s->pending_active = false;
    s->pending_surrounding.reset();
}
void on_surrounding_text(void* data, zwp_input_method_v2*, const char* text, std::uint32_t cursor,
                         std::uint32_t anchor) {
    // Copied, as the event's string lives only as long as the handler. An empty field gives a
    // Surrounding with empty text, unlike no value, which means that nothing was told.
    static_cast<LinkState*>(data)->pending_surrounding = Surrounding{text ? text : "", cursor, anchor};
}
void on_text_change_cause(void*, zwp_input_method_v2*, std::uint32_t) {}
void on_content_type(void*, zwp_input_method_v2*, std::uint32_t, std::uint32_t) {}
void on_done(void* data, zwp_input_method_v2*) {
    auto* s = static_cast<LinkState*>(data);
    // The protocol wants this count back as the serial of an input method's commit, so every done
    // adds one, even when nothing else changed.
    ++s->done_count;
    s->active = s->pending_active;
    // Surrounding text is kept until the text input sends a new one.
    if (!s->active) s->surrounding.reset();
    else if (s->pending_surrounding) s->surrounding = s->pending_surrounding;
    s->pending_surrounding.reset();
}
void on_unavailable(void* data, zwp_input_method_v2*) {
    auto* s = static_cast<LinkState*>(data);
    if (!s->im_unavailable) log_event("wayland: another input method serves this seat; typing through the virtual keyboard");
    s->im_unavailable = true;
    // Applies at once instead of waiting for a done. Clearing the pending flag too keeps a later
    // done from turning active back on.
    s->active = s->pending_active = false;
}
const zwp_input_method_v2_listener input_method_listener{on_activate,       on_deactivate, on_surrounding_text,
                                                         on_text_change_cause, on_content_type, on_done,
                                                         on_unavailable};

// ---- the registry ----------------------------------------------------------

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* s = static_cast<LinkState*>(data);
    const std::string iface = interface;
    // The first seat announced wins; a second one matches no branch and is ignored.
    if (iface == wl_seat_interface.name && !s->seat) {
        // Capped at the version whose events the listeners above cover: a compositor offering 9 is
        // bound at 5, one offering 3 at 3.
        s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_seat_add_listener(s->seat, &seat_listener, s);
    } else if (iface == zwp_input_method_manager_v2_interface.name && !s->im_manager) {
        s->im_manager = static_cast<zwp_input_method_manager_v2*>(
            wl_registry_bind(registry, name, &zwp_input_method_manager_v2_interface, 1));
    } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name && !s->vk_manager) {
        s->vk_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (iface == "zwlr_layer_shell_v1") {
        s->layer_shell = true;
    }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

/// Binds what the state needs; two round trips: the globals, then the
/// seat's capabilities and keymap and the input method's first state.
void bind_globals(LinkState& s, bool with_input_method) {
    s.registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(s.registry, &registry_listener, &s);
    wl_display_roundtrip(s.display);
    // Created here and not in on_global, since it needs both the manager and the seat, and globals
    // may come in any order. A seat has room for one input method, so the probe passes false and
    // does not compete for it.
    if (with_input_method && s.im_manager && s.seat) {
        s.input_method = zwp_input_method_manager_v2_get_input_method(s.im_manager, s.seat);
        zwp_input_method_v2_add_listener(s.input_method, &input_method_listener, &s);
    }
    wl_display_roundtrip(s.display);
}

// Objects go before the display, because destroying them still uses the connection. No other
// thread may be using the state by now.
void release(LinkState& s) {
    if (s.virtual_keyboard) zwp_virtual_keyboard_v1_destroy(s.virtual_keyboard);
    if (s.input_method) zwp_input_method_v2_destroy(s.input_method);
    if (s.im_manager) zwp_input_method_manager_v2_destroy(s.im_manager);
    if (s.vk_manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s.vk_manager));
    if (s.keyboard) wl_keyboard_destroy(s.keyboard);
    if (s.seat) wl_seat_destroy(s.seat);
    if (s.registry) wl_registry_destroy(s.registry);
    if (s.xkb) xkb_context_unref(s.xkb);
    if (s.display) wl_display_disconnect(s.display);
    s = LinkState{};
}

// Tells what the compositor offers, not what was obtained: input_method stays true even when
// another input method holds the seat.
WaylandFeatures features_of(const LinkState& s) {
    return {.layer_shell = s.layer_shell,
            .input_method = s.im_manager != nullptr,
            .virtual_keyboard = s.vk_manager != nullptr,
            .seat = s.seat != nullptr};
}

}  // namespace

// Runs wholly on the caller's thread. The listeners hold the address of the local state, so the
// connection must be released before returning.
std::optional<WaylandFeatures> probe_display() {
    LinkState s;
    s.display = connect_display();
    if (!s.display) return std::nullopt;
    bind_globals(s, false);
    WaylandFeatures features = features_of(s);
    release(s);
    return features;
}

struct Link::Impl {
    LinkState state;
    /// Closed (and its jobs dropped) when the connection ends.
    JobQueue jobs;
    std::thread thread;
};

std::shared_ptr<Link> Link::connect() {
    std::shared_ptr<Link> link(new Link());
    link->m_impl = std::make_unique<Impl>();
    LinkState& s = link->m_impl->state;
    s.display = connect_display();
    if (!s.display) return nullptr;
    s.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    bind_globals(s, true);
    link->m_features = features_of(s);
    // Returning here drops the half-built link; its destructor copes, as the thread is not
    // joinable yet and release() skips what is null.
    if (link->m_impl->jobs.fd() < 0 || !s.xkb) return nullptr;
    // The thread gets a raw pointer: a shared one would keep the link alive from within, and the
    // destructor would never run. The pointer stays valid because the destructor joins the thread
    // first.
    link->m_impl->thread = std::thread([raw = link.get()] { raw->loop(); });
    return link;
}

// The order matters: closing the queue ends the loop, joining waits for it, and only then may the
// Wayland objects go. The last owner must not let go inside a job, where the thread would be
// joining itself.
Link::~Link() {
    if (!m_impl) return;
    m_impl->jobs.close(true);
    if (m_impl->thread.joinable()) m_impl->thread.join();
    release(m_impl->state);
}

bool Link::alive() const { return !m_impl->jobs.closed(); }

void Link::loop() {
    name_this_thread("sorvel-wayland");
    LinkState& s = m_impl->state;
    for (;;) {
        bool failed = false;
        // A connection in error never lets a read be prepared: it ends here.
        while (!failed && wl_display_prepare_read(s.display) != 0) failed = wl_display_dispatch_pending(s.display) < 0;
        if (failed) break;
        wl_display_flush(s.display);
        pollfd fds[2] = {{wl_display_get_fd(s.display), POLLIN, 0}, {m_impl->jobs.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(s.display);
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(s.display) < 0) break;
        } else {
            wl_display_cancel_read(s.display);
        }
        if (wl_display_dispatch_pending(s.display) < 0 || (fds[0].revents & (POLLERR | POLLHUP))) break;
        if (fds[1].revents & POLLIN) {
            for (JobQueue::Job& job : m_impl->jobs.take_all()) {
                if (m_impl->jobs.closed()) return;  // the link is being destroyed
                job();
            }
        }
        if (m_impl->jobs.closed()) return;
        if (wl_display_get_error(s.display) != 0) break;
    }
    log_event("wayland: the connection to the compositor ended");
    m_impl->jobs.close(true);  // callers waiting on their jobs are told the link is gone
}

// Capturing `job` by reference works because the call waits for the result. No result means that
// the queue closed before the job could answer.
Status Link::run(const std::function<Status(LinkState&)>& job) {
    std::optional<Status> result = m_impl->jobs.call<Status>([this, &job] { return job(m_impl->state); });
    if (!result) return err("the connection to the Wayland compositor is gone");
    return *result;
}

// The lock is held while connecting, so callers arriving together share one link. A failed attempt
// leaves null, and the next call tries again. Holders of a replaced link keep it until they let
// go.
std::shared_ptr<Link> link() {
    static std::mutex mutex;
    static std::shared_ptr<Link> current;
    std::lock_guard<std::mutex> lock(mutex);
    if (!current || !current->alive()) current = Link::connect();
    return current;
}

bool input_method_active(LinkState& state) { return state.input_method && !state.im_unavailable && state.active; }

std::optional<Surrounding> input_method_surrounding(LinkState& state) {
    if (!input_method_active(state)) return std::nullopt;
    return state.surrounding;
}

// Events are dispatched during the wait, so a job must read the input method's state again
// afterwards.
void round_trip(LinkState& state) { wl_display_roundtrip(state.display); }

}  // namespace sorvel::platform::wayland
