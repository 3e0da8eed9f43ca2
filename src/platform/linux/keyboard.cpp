/*
 * Reads key and pointer-button edges from X and grabs hotkeys on the root window, over separate X
 * connections. A KeyboardState owns one Display: once watch_key_events has succeeded,
 * read_key_events drains XInput raw events; without it, it compares snapshots of the keyboard and
 * pointer instead. Both ways report the kernel's codes and leave out the modifier-release key.
 * Hotkeys go through one process-wide Facility: the first grab_hotkey starts a detached thread,
 * and each call hands that thread a job and returns its answer. The thread then works the
 * connection and the list of grabs, and calls the handlers itself.
 */
#include "platform/keyboard.h"
#include "platform/linux/modifier_mask.h"
#include "util/job_queue.h"
#include "util/thread_name.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>
#undef Status  // Xlib's macro; Status below is sorvel::Status

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sorvel {

// ---- keyboard state --------------------------------------------------------

namespace {
std::string display_name() {
    // With a null argument this gives the name XOpenDisplay(nullptr) would use, so the error text
    // shows which display was tried.
    const char* name = XDisplayName(nullptr);
    return name && *name ? name : "(unset)";
}
}  // namespace

Result<KeyboardState> KeyboardState::open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return err("cannot open X display " + display_name());
    return KeyboardState(display);
}

KeyboardState::KeyboardState(KeyboardState&& other) noexcept
    : m_display(other.m_display), m_xi_opcode(other.m_xi_opcode), m_xtest_keyboard(other.m_xtest_keyboard) {
    other.m_display = nullptr;
}

KeyboardState& KeyboardState::operator=(KeyboardState&& other) noexcept {
    // Without this test, moving an object onto itself would close its Display and leave it empty.
    if (this != &other) {
        if (m_display) XCloseDisplay(m_display);
        m_display = other.m_display;
        m_xi_opcode = other.m_xi_opcode;
        m_xtest_keyboard = other.m_xtest_keyboard;
        // Ownership has passed on: a null Display keeps the source's destructor from closing the
        // connection a second time, and makes its reading methods return early.
        other.m_display = nullptr;
    }
    return *this;
}

KeyboardState::~KeyboardState() {
    if (m_display) XCloseDisplay(m_display);
}

bool KeyboardState::alt_down() {
    if (!m_display) return false;
    XkbStateRec state{};
    // Asks the server for the present state, so it does not depend on events having been read.
    // `mods` is the effective set, in which a latched or locked modifier counts as well.
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success) return false;
    return (state.mods & Mod1Mask) != 0;
}

// Switches read_key_events from sampling to raw events. m_xi_opcode is stored after every step
// that can fail, so a false return leaves the reading mode as it was.
bool KeyboardState::watch_key_events() {
    if (!m_display) return false;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(m_display, "XInputExtension", &opcode, &event, &error)) return false;
    // From XInput 2.1 on, raw events arrive while another client (or the
    // implicit grab of a button press) holds a grab; a 2.0 client misses the
    // release that ends them.
    int major = 2, minor = 2;
    // XIQueryVersion writes back the version the server agrees to: an answer of 2.0 is refused
    // here, 2.1 and 2.2 pass.
    if (XIQueryVersion(m_display, &major, &minor) != Success || (major == 2 && minor < 1)) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1) != Success) return false;
    // Waits until the server has handled the selection, so that keys pressed after this method
    // returns are reported.
    XSync(m_display, False);
    m_xi_opcode = opcode;
    m_xtest_keyboard = platform::xtest_keyboard_device(m_display);
    // Sent keys are counted from here on, which makes sense only when their source can be
    // recognised. With no XTest keyboard the id is -1 and no event would take a count back.
    if (m_xtest_keyboard >= 0) platform::own_key_events_read_back();
    return true;
}

namespace {

/// X keycodes are the kernel's key codes plus 8 on every current X server
/// (evdev and libinput drivers, XWayland, Xvfb).
constexpr int k_keycode_offset = 8;

/// The kernel's code of X pointer button `button`; 0 for the wheel and others.
std::uint16_t button_code(int button) {
    switch (button) {
    case 1: return BTN_LEFT;
    case 2: return BTN_MIDDLE;
    case 3: return BTN_RIGHT;
    // X uses buttons 4 to 7 for scroll steps, so the side buttons start at 8.
    case 8: return BTN_SIDE;
    case 9: return BTN_EXTRA;
    default: return 0;
    }
}

}  // namespace

// Returns the edges in the order they were read. An empty list can mean a timeout, a failed
// connection, or events that were all filtered out.
std::vector<InputEvent> KeyboardState::read_key_events(int timeout_ms) {
    if (!m_display) return {};
    if (m_xi_opcode < 0) return sample_key_events(timeout_ms);
    for (;;) {
        std::vector<InputEvent> out;
        // Set by every key or button event, including those left out of the result, so a batch of
        // Sorvel's own keys ends the call with an empty list instead of waiting on.
        bool seen = false;
        // The queue is emptied before poll, because events Xlib has already read from the socket
        // would not wake it.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            XGenericEventCookie& cookie = event.xcookie;
            if (cookie.type != GenericEvent || cookie.extension != m_xi_opcode) continue;
            // The event's payload is fetched separately and has to be given back with
            // XFreeEventData; when the fetch fails there is nothing to free.
            if (!XGetEventData(m_display, &cookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
            const bool press = cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawButtonPress;
            if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
                seen = true;
                // The order of the two tests matters: take_own_key_event uses up a count, so a
                // press on a real keyboard must not reach it.
                const bool own = raw->sourceid == m_xtest_keyboard && platform::take_own_key_event(raw->detail);
                // Keycode 38 becomes 30, KEY_A. Anything below 8 has no kernel code and would wrap
                // round to a large number in the cast.
                if (!own && raw->detail >= k_keycode_offset && raw->detail != platform::modifier_release_mask_keycode())
                    out.push_back(InputEvent{EV_KEY, static_cast<std::uint16_t>(raw->detail - k_keycode_offset),
                                             press ? 1 : 0});
            } else if (cookie.evtype == XI_RawButtonPress || cookie.evtype == XI_RawButtonRelease) {
                seen = true;
                if (std::uint16_t code = button_code(raw->detail)) out.push_back(InputEvent{EV_KEY, code, press ? 1 : 0});
            }
            XFreeEventData(m_display, &cookie);
        }
        if (seen) return out;
        pollfd p{ConnectionNumber(m_display), POLLIN, 0};
        // A negative timeout makes poll wait without limit, whereas sample_key_events turns it
        // into a single period.
        int ready = ::poll(&p, 1, timeout_ms);
        if (ready == 0) return {};
        if (ready < 0 && errno != EINTR) return {};
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR))) return {};
    }
}

// Finds edges by comparing the present state with that of the previous call, so only the net
// change between two samples is reported, in keycode order and with the buttons last.
std::vector<InputEvent> KeyboardState::sample_key_events(int timeout_ms) {
    constexpr int period_ms = 20;
    // A timeout of 100 sleeps 20 ms, one of 5 sleeps 5 ms, and -1 sleeps 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms < 0 ? period_ms : std::min(timeout_ms, period_ms)));
    std::vector<InputEvent> out;
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    // This is 0 before the first such event, which matches nothing below because the loop starts
    // at 8.
    const int mask_keycode = platform::modifier_release_mask_keycode();
    for (int keycode = k_keycode_offset; keycode < 256; ++keycode) {
        // The keymap holds one bit per keycode: 38 is bit 6 of byte 4.
        const bool down = keys[keycode / 8] & (1 << (keycode % 8));
        const bool was = m_sampled_keys[keycode / 8] & (1 << (keycode % 8));
        if (down != was && keycode != mask_keycode)
            out.push_back(InputEvent{EV_KEY, static_cast<std::uint16_t>(keycode - k_keycode_offset), down ? 1 : 0});
    }
    std::memcpy(m_sampled_keys, keys, sizeof keys);
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned buttons = 0;
    XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &root_x, &root_y, &x, &y, &buttons);
    // The core pointer state has no bits for buttons 8 and 9, so the side buttons known to
    // button_code are not reported in this mode.
    const std::pair<unsigned, std::uint16_t> tracked[] = {{Button1Mask, BTN_LEFT}, {Button2Mask, BTN_MIDDLE},
                                                          {Button3Mask, BTN_RIGHT}};
    for (auto [bit, code] : tracked)
        if ((buttons & bit) != (m_sampled_buttons & bit)) out.push_back(InputEvent{EV_KEY, code, (buttons & bit) ? 1 : 0});
    m_sampled_buttons = buttons;
    return out;
}

// ---- key grabs -------------------------------------------------------------

std::string hotkey_text(const Hotkey& hotkey) {
    std::string key = hotkey.key;
    // Changes the text alone, "space" giving "Control+Space"; grab_on looks up the key as it was
    // written. The cast matters because toupper is undefined for negative char values.
    if (!key.empty()) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return std::string(hotkey.control ? "Control+" : "") + (hotkey.alt ? "Alt+" : "") + key;
}

namespace {

/// An active grab of the key-grab thread.
struct Grab {
    unsigned keycode = 0;
    unsigned modifiers = 0;  ///< Control and Alt bits, without the lock bits
    // Null in what grab_on returns. grab_hotkey fills it in before the grab joins the list, as the
    // thread calls it without a check.
    std::shared_ptr<HotkeyHandler> handler;
};

/// The key-grab thread, its connection and its grabs. Never destroyed: the
/// detached thread uses it until the process ends.
struct Facility {
    std::mutex mutex;  ///< guards `running`
    bool running = false;
    /// Grab requests, run on the key-grab thread.
    JobQueue jobs;
    // Touched only on the key-grab thread (and before it starts).
    Display* display = nullptr;
    unsigned numlock = 0;
    std::vector<Grab> grabs;
};

Facility& facility() {
    static Facility* instance = new Facility;
    return *instance;
}

// X reports errors through one process-wide handler. While a grab is checked,
// errors of the key-grab connection are collected here; errors of other
// connections (the toolkit's) go on to the handler that was installed before.
std::atomic<Display*> g_trap_display{nullptr};
std::atomic<int> g_trap_error{0};
std::atomic<XErrorHandler> g_previous_handler{nullptr};

int trap_error(Display* display, XErrorEvent* event) {
    if (display == g_trap_display.load()) {
        int none = 0;
        // Stores a code only while the slot is still 0, so the first error wins: codes 10 and then
        // 2 leave 10.
        g_trap_error.compare_exchange_strong(none, event->error_code);
        return 0;
    }
    XErrorHandler previous = g_previous_handler.load();
    return previous ? previous(display, event) : 0;
}

/// The modifier bit that Num Lock sets, or 0 when no modifier holds it.
unsigned numlock_mask(Display* display) {
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    // Unused slots of the modifier map hold keycode 0, so a missing Num Lock key would otherwise
    // match one of them.
    if (numlock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    // The map is eight rows of max_keypermod keycodes. With 4 per row, a match at index 17 lies in
    // row 4 and gives 1 << 4 = 16, which is Mod2Mask.
    for (int mod = 0; mod < 8 && mask == 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == numlock) {
                mask = 1u << mod;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

/// The grab's modifiers and their Caps Lock and Num Lock variants.
std::vector<unsigned> modifier_variants(unsigned modifiers, unsigned numlock) {
    // A key grab matches the modifier state exactly, so each lock state needs its own. Control+Alt
    // is 12; with Num Lock on 16 the variants are 12, 14, 28 and 30.
    std::vector<unsigned> out{modifiers, modifiers | LockMask};
    if (numlock) {
        out.push_back(modifiers | numlock);
        out.push_back(modifiers | numlock | LockMask);
    }
    return out;
}

Result<Grab> grab_on(Display* display, const Hotkey& hotkey, unsigned numlock) {
    const std::string text = hotkey_text(hotkey);
    // Expects an X keysym name, in which case matters.
    KeySym sym = XStringToKeysym(hotkey.key.c_str());
    if (sym == NoSymbol) return err("unknown key in " + text);
    KeyCode keycode = XKeysymToKeycode(display, sym);
    if (keycode == 0) return err("no key for " + text + " in the keyboard map");
    unsigned modifiers = (hotkey.control ? ControlMask : 0u) | (hotkey.alt ? Mod1Mask : 0u);
    Window root = DefaultRootWindow(display);
    std::vector<unsigned> variants = modifier_variants(modifiers, numlock);

    XSync(display, False);  // errors of earlier requests are not this grab's
    g_trap_error = 0;
    g_trap_display = display;
    XErrorHandler previous = XSetErrorHandler(trap_error);
    g_previous_handler = previous;
    // XGrabKey reports no result itself: a refusal comes back later as an X error. The XSync after
    // the loop brings in the errors of all variants while the trap is still installed.
    for (unsigned v : variants) XGrabKey(display, keycode, v, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    g_trap_display = nullptr;

    int error = g_trap_error.exchange(0);
    if (error != 0) {
        // Undo the variants that did succeed; the server ignores the others.
        for (unsigned v : variants) XUngrabKey(display, keycode, v, root);
        XSync(display, False);
        if (error == BadAccess) return err(text + " is already grabbed by another X client");
        char description[160] = {};
        XGetErrorText(display, error, description, sizeof description);
        return err("the X server refused to grab " + text + ": " + description);
    }
    // Keeps the plain modifiers, since run_grab_thread strips the lock bits before it compares.
    return Grab{keycode, modifiers, nullptr};
}

void run_grab_thread(Facility& f) {
    name_this_thread("sorvel-shortcut");
    Display* display = f.display;
    Bool detectable = False;
    // With this on, a held key repeats as presses without releases in between, so each release is
    // a real one.
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    f.numlock = numlock_mask(display);
    // Caps Lock is not listed and Num Lock is taken out, so a state of 28 with Num Lock on 16
    // compares as 12, Control+Alt.
    const unsigned relevant =
        (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~f.numlock;
    const std::vector<Grab>& grabs = f.grabs;
    // Keys whose press was reported and whose release is still due, with the handler to tell.
    std::map<unsigned, std::shared_ptr<HotkeyHandler>> down;

    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                // Updates Xlib's cached keyboard map, from which later grabs look up their
                // keycodes.
                XRefreshKeyboardMapping(&event.xmapping);
                continue;
            }
            if (event.type == KeyPress) {
                unsigned keycode = event.xkey.keycode;
                if (down.count(keycode)) continue;  // auto-repeat, or a second modifier joined the hold
                unsigned mods = event.xkey.state & relevant;
                // The first exact match is told, the older one if two are equal. Its handler runs
                // on this thread, so further key events and grab requests wait until it returns.
                for (const Grab& g : grabs) {
                    if (g.keycode == keycode && g.modifiers == mods) {
                        down[keycode] = g.handler;
                        (*g.handler)(KeyEdge::Pressed);
                        break;
                    }
                }
            } else if (event.type == KeyRelease) {
                // Looked up by keycode alone: the user may let go of Control before the key, and
                // the release must still be told.
                auto it = down.find(event.xkey.keycode);
                if (it == down.end()) continue;
                // XPeekEvent blocks on an empty queue, hence the count first, which also reads
                // what has already arrived on the socket.
                if (!detectable && XEventsQueued(display, QueuedAfterReading) > 0) {
                    // Without detectable auto-repeat the server sends a release and
                    // a press with the same time stamp for each repeat: drop both.
                    XEvent next;
                    XPeekEvent(display, &next);
                    if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
                        next.xkey.time == event.xkey.time) {
                        XNextEvent(display, &next);
                        continue;
                    }
                }
                // The erase invalidates `it`, so the handler is copied out first.
                std::shared_ptr<HotkeyHandler> handler = it->second;
                down.erase(it);
                (*handler)(KeyEdge::Released);
            }
        }

        // Reached with Xlib's queue empty. After the jobs the loop returns to XPending, because
        // the XSync calls in grab_on may have moved key events from the socket into that queue,
        // where poll cannot see them.
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {f.jobs.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR: look again
        if (fds[1].revents & POLLIN)
            for (JobQueue::Job& job : f.jobs.take_all()) job();
    }
}

/// Opens the key-grab connection and starts its thread. Caller holds f.mutex.
Status start_grab_thread(Facility& f) {
    // poll skips a negative descriptor, so the thread would not be woken for a job.
    if (f.jobs.fd() < 0) return err("cannot create the key-grab wake-up descriptor");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return err("cannot open X display " + display_name());
    // Must be set before the thread starts, which reads it without a lock.
    f.display = display;
    try {
        std::thread(run_grab_thread, std::ref(f)).detach();
    } catch (const std::system_error&) {
        // Back to the state before the call, with `running` still false, so that a later
        // grab_hotkey can try again.
        f.display = nullptr;
        XCloseDisplay(display);
        return err("failed to spawn thread");
    }
    f.running = true;
    return ok_status();
}

}  // namespace

Status grab_hotkey(const Hotkey& hotkey, HotkeyHandler handler) {
    Facility& f = facility();
    {
        // Held through the start, so two simultaneous first calls cannot start two threads.
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.running) {
            Status started = start_grab_thread(f);
            if (!started) return started;
        }
    }
    // f.numlock is read inside the job because the thread sets it before it takes its first one.
    // The handler is moved only after the grab has succeeded.
    std::optional<Status> answer = f.jobs.call<Status>([&f, &hotkey, &handler]() -> Status {
        Result<Grab> grab = grab_on(f.display, hotkey, f.numlock);
        if (!grab) return Error{grab.error()};
        grab->handler = std::make_shared<HotkeyHandler>(std::move(handler));
        f.grabs.push_back(std::move(*grab));
        return ok_status();
    });
    return answer ? *answer : Status{err("the key-grab thread is gone")};
}

}  // namespace sorvel
