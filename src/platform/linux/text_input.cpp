// Typing through XTest. Every character becomes one key press and one release
// of a keycode whose first level, in the active group with no modifiers,
// carries that character's keysym. The layout's own keys are used where they
// have it; other characters get a spare keycode (one without any keysym)
// remapped to them, with both levels carrying the keysym so that upper case
// survives. Remapped keycodes keep their keysym after the call, so later texts
// find them ready; they are reassigned when a text needs more than the spare
// keycodes hold.
#include "platform/linux/xtest_typing.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#undef Status  // Xlib's macro; Status below is sorvel::Status

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "platform/linux/modifier_mask.h"
#include "platform/linux/x_display.h"
#include "util/utf8.h"

namespace sorvel::platform {

namespace {

using std::chrono::milliseconds;

/// After a remap, before the remapped keys are pressed: the server and the
/// focused client see the new mapping first.
constexpr milliseconds remap_settle{2};
/// How long the focused client may take to answer a ping sent after the keys.
constexpr milliseconds ping_timeout{2000};
/// Without an answer to the ping: the wait before keycodes that were typed
/// with are given other keysyms, plus a little per key event sent.
constexpr milliseconds reuse_settle{40};
constexpr double reuse_settle_per_event_ms = 0.05;
/// Keys sent under one server grab: one round trip for the modifier check
/// per run of keys, and other clients wait for at most this many.
constexpr std::size_t k_keys_per_grab = 64;

/// The root window property that lists the keycodes Sorvel remapped, as
/// pairs of keycode and keysym (CARDINAL, 32 bits): the remapping outlives the
/// program, and the next one (after a restart) takes those keys back instead
/// of finding no spare keycode left.
constexpr const char* remapped_property = "_SORVEL_TYPING_KEYCODES";

/// One text is typed at a time; this also guards `g_remapped`.
std::mutex g_typing_mutex;
/// Spare keycodes this process remapped, with the keysym each was given.
std::map<KeyCode, KeySym> g_remapped;
/// The keycode of the last key event sent to keep a lone Alt from menus.
std::atomic<int> g_mask_keycode{0};

// Legacy Cyrillic keysyms 0x6a1..0x6ff, as the Russian and other Cyrillic layouts use them.
constexpr char16_t cyrillic_keysyms[] = {
    0x0452, 0x0453, 0x0451, 0x0454, 0x0455, 0x0456, 0x0457, 0x0458, 0x0459, 0x045A, 0x045B, 0x045C,
    0x0491, 0x045E, 0x045F, 0x2116, 0x0402, 0x0403, 0x0401, 0x0404, 0x0405, 0x0406, 0x0407, 0x0408,
    0x0409, 0x040A, 0x040B, 0x040C, 0x0490, 0x040E, 0x040F, 0x044E, 0x0430, 0x0431, 0x0446, 0x0434,
    0x0435, 0x0444, 0x0433, 0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432, 0x044C, 0x044B, 0x0437, 0x0448, 0x044D,
    0x0449, 0x0447, 0x044A, 0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, 0x0425,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x042F, 0x0420, 0x0421, 0x0422,
    0x0423, 0x0416, 0x0412, 0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

/// The keysym a spare keycode is given to type `c`.
KeySym keysym_for(char32_t c) {
    switch (c) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    default: break;
    }
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

/// The character a keysym types, for the keysyms layouts put on their keys.
std::optional<char32_t> char_of_keysym(KeySym sym) {
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<char32_t>(sym);
    if (sym >= 0x01000100 && sym <= 0x0110FFFF) return static_cast<char32_t>(sym & 0x00FFFFFF);
    if (sym >= 0x06A1 && sym <= 0x06FF) return static_cast<char32_t>(cyrillic_keysyms[sym - 0x06A1]);
    if (sym == XK_Return) return U'\n';
    if (sym == XK_Tab) return U'\t';
    return std::nullopt;
}

/// Keeps the keyboard's modifiers out of the typed characters. XTest events
/// carry no state of their own: the server applies whatever modifiers are in
/// effect when it reads each one, so the state is checked before every key.
/// Latched modifiers are unlatched and locked ones (Caps Lock, Num Lock)
/// unlocked, to be locked again at the end; held modifier keys are released,
/// also one the user presses while the text is being typed, and pressed again
/// at the end so that a key the user holds is still held afterwards. A
/// modifier that stays in effect (held on a device XTest cannot release) is
/// waited out for a while; typing then stops with an error.
class ModifierGuard {
public:
    explicit ModifierGuard(Display* display) : m_display(display) {}
    ModifierGuard(const ModifierGuard&) = delete;
    ModifierGuard& operator=(const ModifierGuard&) = delete;
    ~ModifierGuard() {
        for (KeyCode code : m_released) {
            count_own_key_event(code);
            XTestFakeKeyEvent(m_display, code, True, 0);
        }
        if (m_locked) XkbLockModifiers(m_display, XkbUseCoreKbd, m_locked, m_locked);
        XSync(m_display, False);
    }

    /// True when no modifier is in effect now (one round trip).
    bool none_in_effect() {
        XkbStateRec state{};
        if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success) return true;
        return !state.base_mods && !state.latched_mods && !state.locked_mods;
    }

    /// True once no modifier is in effect; false when one stayed in effect
    /// for `hold_timeout`.
    bool clear() {
        const auto deadline = std::chrono::steady_clock::now() + hold_timeout;
        for (bool released = false;;) {
            XkbStateRec state{};
            if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success) return true;
            if (!state.base_mods && !state.latched_mods && !state.locked_mods) return true;
            if (state.latched_mods) XkbLatchModifiers(m_display, XkbUseCoreKbd, state.latched_mods, 0);
            if (state.locked_mods) {
                m_locked |= state.locked_mods;
                XkbLockModifiers(m_display, XkbUseCoreKbd, state.locked_mods, 0);
            }
            if (state.base_mods && !released) {
                release_modifier_keys();
                released = true;
                continue;
            }
            if (!state.base_mods) continue;  // unlatched or unlocked: look again
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

private:
    static constexpr milliseconds hold_timeout{2000};

    void release_modifier_keys() {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        XModifierKeymap* map = XGetModifierMapping(m_display);
        if (!map) return;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[i];
            if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) {
                count_own_key_event(code);
                XTestFakeKeyEvent(m_display, code, False, 0);
                m_released.insert(code);
            }
        }
        XFreeModifiermap(map);
    }

    Display* m_display;
    unsigned m_locked = 0;
    std::set<KeyCode> m_released;
};

/// Tells when the focused client has read every event sent to it so far.
/// X clients translate a key event into a character with the keyboard
/// mapping they fetch when they read it, so a keycode must not be given
/// another keysym while presses of it are still unread. The client's window
/// is sent a _NET_WM_PING after the keys; its answer comes after it has read
/// them. Clients without the ping protocol get a fixed wait instead.
class ClientBarrier {
public:
    explicit ClientBarrier(Display* display)
        : m_display(display), m_root(DefaultRootWindow(display)),
          m_protocols(XInternAtom(display, "WM_PROTOCOLS", False)),
          m_ping(XInternAtom(display, "_NET_WM_PING", False)) {}

    /// Waits for the focused client; `events_sent` is what it may still have to read.
    void wait(std::size_t events_sent) {
        if (Window target = ping_target(); target != None && ping(target)) return;
        XSync(m_display, False);
        std::this_thread::sleep_for(reuse_settle +
                                    milliseconds(static_cast<long>(events_sent * reuse_settle_per_event_ms)));
    }

private:
    bool supports_ping(Window window) {
        Atom* protocols = nullptr;
        int count = 0;
        if (!XGetWMProtocols(m_display, window, &protocols, &count)) return false;
        bool found = std::find(protocols, protocols + count, m_ping) != protocols + count;
        XFree(protocols);
        return found;
    }

    /// The focused window, or the first of its ancestors, that answers pings.
    Window ping_target() {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        for (Window window = focus; window != None && window != PointerRoot && window != m_root;) {
            if (supports_ping(window)) return window;
            Window root = None, parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            window = parent;
        }
        return None;
    }

    bool ping(Window target) {
        if (!m_listening) {
            // Answers to pings are sent to the root window.
            XSelectInput(m_display, m_root, SubstructureNotifyMask);
            m_listening = true;
        }
        const long token = ++m_token;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = m_protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(m_ping);
        event.xclient.data.l[1] = token;
        event.xclient.data.l[2] = static_cast<long>(target);
        XSendEvent(m_display, target, False, NoEventMask, &event);
        XFlush(m_display);

        const auto deadline = std::chrono::steady_clock::now() + ping_timeout;
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent answer;
                XNextEvent(m_display, &answer);
                if (answer.type == ClientMessage && answer.xclient.message_type == m_protocols &&
                    static_cast<Atom>(answer.xclient.data.l[0]) == m_ping && answer.xclient.data.l[1] == token)
                    return true;
            }
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    Display* m_display;
    Window m_root;
    Atom m_protocols;
    Atom m_ping;
    bool m_listening = false;
    long m_token = 0;
};

/// The keyboard as this call sees it: which keycode types which character
/// right now, and which keycodes may be remapped.
struct KeyPlan {
    std::unordered_map<char32_t, KeyCode> key_of;  ///< layout keys and remapped spares
    std::vector<KeyCode> spares;                   ///< remappable keycodes, unused ones first
    std::map<KeyCode, char32_t> spare_char;        ///< what a remapped spare types now
};

std::set<KeyCode> modifier_keycodes(Display* display) {
    std::set<KeyCode> out;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return out;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
        if (map->modifiermap[i] != 0) out.insert(map->modifiermap[i]);
    XFreeModifiermap(map);
    return out;
}

/// The remapped keycodes listed on this display by the last program that
/// remapped any (this one or an earlier one).
std::map<KeyCode, KeySym> listed_remaps(Display* display) {
    std::map<KeyCode, KeySym> listed;
    const Atom property = XInternAtom(display, remapped_property, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) != Success)
        return listed;
    if (type == XA_CARDINAL && format == 32 && data != nullptr) {
        // Format 32 arrives as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (values[i] >= 8 && values[i] <= 255 && values[i + 1] != NoSymbol)
                listed.emplace(static_cast<KeyCode>(values[i]), static_cast<KeySym>(values[i + 1]));
    }
    if (data != nullptr) XFree(data);
    return listed;
}

/// Writes `g_remapped` to the root window property for the next program.
void record_remaps(Display* display) {
    std::vector<long> values;
    for (const auto& [code, sym] : g_remapped) {
        values.push_back(code);
        values.push_back(static_cast<long>(sym));
    }
    const Atom property = XInternAtom(display, remapped_property, False);
    XChangeProperty(display, DefaultRootWindow(display), property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

/// The X focus where it is a client's window (or PointerRoot: the window
/// under the pointer); nothing for None and for a top-level input-only
/// window, which no application shows: window managers park the focus on one
/// of their own when nothing is focused (KWin does so under Wayland whenever
/// a native window has the keyboard).
std::optional<Window> client_focus(Display* display) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None) return std::nullopt;
    if (focus == PointerRoot) return focus;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, focus, &attributes) && attributes.c_class == InputOnly) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, focus, &root, &parent, &children, &count)) {
            if (children) XFree(children);
            if (parent == root) return std::nullopt;
        }
    }
    return focus;
}

/// The keymap of the slave keyboard XTest's keys come from, which the server
/// reads them with. Under XWayland it is not the core keymap, which follows
/// the last Wayland keyboard that typed (a Russian layout there typed
/// "Пhbdtn" for "Привет": the keys were found in one map and read with the
/// other). Nothing without XInput 2 or such a device.
struct XkbDescFree {
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};
std::unique_ptr<XkbDescRec, XkbDescFree> xtest_keymap(Display* display) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return nullptr;
    int major = 2, minor = 0;
    if (XIQueryVersion(display, &major, &minor) != Success) return nullptr;
    const int device = xtest_keyboard_device(display);
    if (device < 0) return nullptr;
    return std::unique_ptr<XkbDescRec, XkbDescFree>(
        XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, static_cast<unsigned>(device)));
}

KeyPlan read_keyboard(Display* display, unsigned group) {
    KeyPlan plan;
    const auto xtest = xtest_keymap(display);
    const std::map<KeyCode, KeySym> listed = listed_remaps(display);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!syms) return plan;
    const std::set<KeyCode> modifiers = modifier_keycodes(display);

    std::vector<KeyCode> unused, ours;
    for (int code = min_code; code <= max_code; ++code) {
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
        const auto keycode = static_cast<KeyCode>(code);
        bool empty = std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; });
        // A remapped key is still ours only while the server holds exactly
        // what was written, by this program or (as listed) an earlier one.
        // (The server may repeat a one-group key's symbols in the other groups' columns.)
        auto intact = [&](KeySym sym) {
            return per_code >= 2 && row[0] == sym && row[1] == sym &&
                   std::all_of(row, row + per_code, [sym](KeySym s) { return s == sym || s == NoSymbol; });
        };
        auto remapped = g_remapped.find(keycode);
        if (remapped != g_remapped.end() && !intact(remapped->second)) g_remapped.erase(remapped);
        if (auto earlier = listed.find(keycode); earlier != listed.end() && !g_remapped.count(keycode) &&
                                                 intact(earlier->second))
            g_remapped[keycode] = earlier->second;
        if (modifiers.count(keycode)) continue;
        if (g_remapped.count(keycode)) {
            ours.push_back(keycode);
            auto c = char_of_keysym(g_remapped[keycode]);
            if (c) {
                plan.spare_char[keycode] = *c;
                plan.key_of.emplace(*c, keycode);
            }
            continue;
        }
        if (empty) {
            unused.push_back(keycode);
            continue;
        }
        KeySym level_one = NoSymbol;
        unsigned consumed = 0;
        const unsigned state = XkbBuildCoreState(0, group);
        if (xtest ? !XkbTranslateKeyCode(xtest.get(), keycode, state, &consumed, &level_one)
                  : !XkbLookupKeySym(display, keycode, state, &consumed, &level_one))
            continue;
        if (auto c = char_of_keysym(level_one)) plan.key_of.emplace(*c, keycode);
    }
    XFree(syms);
    plan.spares = std::move(unused);
    plan.spares.insert(plan.spares.end(), ours.begin(), ours.end());
    return plan;
}

/// Gives spare keycodes the characters that text[from..] needs next and that no
/// key types now: as many distinct ones, in order of appearance, as there are
/// spares. Keycodes holding one of those characters keep it. Answers false
/// when there is no spare keycode at all.
bool remap_spares(Display* display, KeyPlan& plan, const std::u32string& text, std::size_t from,
                  ClientBarrier& barrier, std::size_t events_sent) {
    if (plan.spares.empty()) return false;
    // The window: the next distinct characters that need a spare keycode.
    std::vector<char32_t> window;
    std::set<char32_t> in_window;
    for (std::size_t i = from; i < text.size() && window.size() < plan.spares.size(); ++i) {
        char32_t c = text[i];
        if (in_window.count(c)) continue;
        auto key = plan.key_of.find(c);
        bool on_layout = key != plan.key_of.end() && !plan.spare_char.count(key->second);
        if (on_layout) continue;
        window.push_back(c);
        in_window.insert(c);
    }
    std::vector<KeyCode> free_codes;
    for (KeyCode code : plan.spares) {
        auto held = plan.spare_char.find(code);
        if (held == plan.spare_char.end() || !in_window.count(held->second)) free_codes.push_back(code);
    }
    std::map<KeyCode, KeySym> changes;
    bool reassigning = false;
    std::size_t next_free = 0;
    for (char32_t c : window) {
        auto key = plan.key_of.find(c);
        if (key != plan.key_of.end()) continue;  // a spare holds it already
        KeyCode code = free_codes[next_free++];
        auto held = plan.spare_char.find(code);
        if (held != plan.spare_char.end()) {
            auto typed_by = plan.key_of.find(held->second);
            if (typed_by != plan.key_of.end() && typed_by->second == code) plan.key_of.erase(typed_by);
            reassigning = true;
        }
        plan.spare_char[code] = c;
        plan.key_of[c] = code;
        changes[code] = keysym_for(c);
    }
    // Presses of a keycode that changes now must all have been read.
    if (reassigning) barrier.wait(events_sent);
    // One request per run of consecutive keycodes; both levels carry the keysym.
    for (auto it = changes.begin(); it != changes.end();) {
        KeyCode first = it->first;
        std::vector<KeySym> rows;
        KeyCode expected = first;
        while (it != changes.end() && it->first == expected) {
            rows.push_back(it->second);
            rows.push_back(it->second);
            g_remapped[it->first] = it->second;
            ++it;
            ++expected;
        }
        XChangeKeyboardMapping(display, first, 2, rows.data(), static_cast<int>(rows.size() / 2));
    }
    record_remaps(display);
    XSync(display, False);
    std::this_thread::sleep_for(remap_settle);
    return true;
}

/// A connection to $DISPLAY whose server takes synthetic input.
Result<DisplayPtr> open_xtest_display() {
    DisplayPtr display = open_display();
    if (!display) return err("cannot open the X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return err("the X server does not accept synthetic input (no XTEST)");
    return display;
}

/// X window classes of terminal emulators (lower case): they have no line
/// break but Return, and may give Shift+Return a meaning of its own.
constexpr std::string_view terminal_classes[] = {
    "xterm", "uxterm", "urxvt", "rxvt", "konsole", "gnome-terminal", "gnome-terminal-server",
    "org.gnome.console", "kgx", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator",
    "tilix", "kitty", "alacritty", "foot", "footclient", "st", "st-256color", "wezterm", "org.wezfurlong.wezterm",
    "sakura", "terminology", "eterm", "aterm", "guake", "tilda", "yakuake", "cool-retro-term", "termite",
};

bool names_terminal(const char* name) {
    if (!name) return false;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(terminal_classes), std::end(terminal_classes), lower) != std::end(terminal_classes);
}

/// Whether the window with the keyboard focus belongs to a terminal: the
/// nearest window up from the focus that has a class names one.
bool focused_window_is_terminal(Display* d) {
    Window window = None;
    int revert = 0;
    XGetInputFocus(d, &window, &revert);
    for (int depth = 0; window != None && window != PointerRoot && depth < 16; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(d, window, &hint)) {
            const bool terminal = names_terminal(hint.res_class) || names_terminal(hint.res_name);
            XFree(hint.res_name);
            XFree(hint.res_class);
            return terminal;
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, window, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        window = parent;
    }
    return false;
}

}  // namespace

Status insert_text_xtest(std::string_view text) {
    if (text.empty()) return ok_status();
    const std::u32string chars = utf8::decode(text);

    std::lock_guard<std::mutex> lock(g_typing_mutex);
    Result<DisplayPtr> display = open_xtest_display();
    if (!display) return Error{display.error()};
    Display* d = display->get();

    // Keys while no client window has the focus reach nobody: they would be
    // counted as typed.
    if (!client_focus(d)) return err("no window has the keyboard focus");

    XkbStateRec state{};
    unsigned group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    ModifierGuard modifiers(d);
    KeyPlan plan = read_keyboard(d, group);

    // A line break goes as Shift+Return (a plain Return sends chat messages
    // and forms), except into a terminal, which has no other line break.
    const KeyCode line_break_shift = focused_window_is_terminal(d) ? 0 : XKeysymToKeycode(d, XK_Shift_L);

    ClientBarrier barrier(d);
    std::size_t events_since_remap = 0;
    for (std::size_t i = 0; i < chars.size();) {
        if (!plan.key_of.count(chars[i])) {
            if (!remap_spares(d, plan, chars, i, barrier, events_since_remap)) {
                XSync(d, False);
                char hex[16];
                std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(chars[i]));
                return err(std::string("no spare keycode to type U+") + hex);
            }
            events_since_remap = 0;
        }
        // The characters from here that the keyboard has now, at most
        // k_keys_per_grab of them.
        std::size_t end = i;
        while (end < chars.size() && end - i < k_keys_per_grab && plan.key_of.count(chars[end])) ++end;
        // The check and the keys reach the server as one: while it is
        // grabbed no other client (xdotool, a remote-desktop server) can
        // press a modifier between them (seen: "a" lost to Alt+a under load).
        for (bool sent = false; !sent;) {
            XGrabServer(d);
            sent = modifiers.none_in_effect();
            if (sent) {
                for (std::size_t k = i; k < end; ++k) {
                    const KeyCode code = plan.key_of.at(chars[k]);
                    const bool shifted = line_break_shift != 0 && chars[k] == U'\n';
                    // Each key goes down and up: two events to take back out.
                    for (int edge = 0; edge < 2; ++edge) {
                        count_own_key_event(code);
                        if (shifted) count_own_key_event(line_break_shift);
                    }
                    if (shifted) XTestFakeKeyEvent(d, line_break_shift, True, 0);
                    XTestFakeKeyEvent(d, code, True, 0);
                    XTestFakeKeyEvent(d, code, False, 0);
                    if (shifted) XTestFakeKeyEvent(d, line_break_shift, False, 0);
                }
            }
            XUngrabServer(d);
            if (!sent && !modifiers.clear()) {
                XSync(d, False);
                log_event("typing stopped after " + std::to_string(i) + " of " + std::to_string(chars.size()) +
                          " chars: a modifier key stays held");
                return err("typing stopped after " + std::to_string(i) + " of " + std::to_string(chars.size()) +
                           " characters: a modifier key is held down");
            }
        }
        events_since_remap += 2 * (end - i);
        i = end;
    }
    XSync(d, False);
    return ok_status();
}

int modifier_release_mask_keycode() { return g_mask_keycode.load(); }

namespace {
std::mutex g_own_mutex;
std::map<int, int> g_own_key_events;  // keycode -> events sent and not yet read back
std::atomic<bool> g_own_events_read{false};
}  // namespace

int xtest_keyboard_device(Display* display) {
    int device = -1, count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count)) {
        for (int i = 0; i < count; ++i)
            if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, "XTEST"))
                device = devices[i].deviceid;
        XIFreeDeviceInfo(devices);
    }
    return device;
}

void own_key_events_read_back() { g_own_events_read = true; }

void count_own_key_event(int keycode) {
    if (!g_own_events_read) return;  // nobody would take it back out
    std::lock_guard<std::mutex> lock(g_own_mutex);
    ++g_own_key_events[keycode];
}

bool take_own_key_event(int keycode) {
    std::lock_guard<std::mutex> lock(g_own_mutex);
    auto it = g_own_key_events.find(keycode);
    if (it == g_own_key_events.end()) return false;
    if (--it->second == 0) g_own_key_events.erase(it);
    return true;
}

Status send_modifier_release_mask_xtest() {
    // Typing remaps the keycodes that carry no symbol: while it runs, one of
    // them may type a character.
    std::unique_lock<std::mutex> lock(g_typing_mutex, std::try_to_lock);
    if (!lock) return err("text is being typed");
    Result<DisplayPtr> display = open_xtest_display();
    if (!display) return Error{display.error()};
    Display* d = display->get();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!syms) return err("cannot read the keyboard map");
    const std::set<KeyCode> modifiers = modifier_keycodes(d);
    // The highest keycode without a symbol: typing takes the lowest first.
    KeyCode chosen = 0;
    for (int code = max_code; code >= min_code && chosen == 0; --code) {
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
        const auto keycode = static_cast<KeyCode>(code);
        if (modifiers.count(keycode) || g_remapped.count(keycode)) continue;
        if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; })) chosen = keycode;
    }
    XFree(syms);
    if (chosen == 0) return err("no key without a symbol is left in the keyboard map");
    g_mask_keycode = chosen;
    XTestFakeKeyEvent(d, chosen, True, 0);
    XTestFakeKeyEvent(d, chosen, False, 0);
    XSync(d, False);
    return ok_status();
}

bool xtest_available() {
    DisplayPtr display = open_display();
    if (!display) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor) == True;
}

std::optional<unsigned long> focused_x_window() {
    DisplayPtr display = open_display();
    if (!display) return std::nullopt;
    std::optional<Window> focus = client_focus(display.get());
    if (!focus || *focus == PointerRoot) return std::nullopt;
    return *focus;
}

bool x11_window_focused() { return focused_x_window().has_value(); }

}  // namespace sorvel::platform
