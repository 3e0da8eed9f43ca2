#pragma once
// The keyboard as the push-to-talk sources see it: the Alt modifier of the
// X keyboard state, and display-wide key grabs that report press and release.
// Each user has an X connection of its own; no X11 header leaks from here.
#include <functional>
#include <string>
#include <vector>

#include "platform/evdev.h"
#include "util/result.h"

struct _XDisplay;

namespace sorvel {

/// A connection for sampling the keyboard state; use it from one thread.
class KeyboardState {
public:
    /// Opens a connection to the display named by DISPLAY.
    static Result<KeyboardState> open();

    KeyboardState(KeyboardState&& other) noexcept;
    KeyboardState& operator=(KeyboardState&& other) noexcept;
    KeyboardState(const KeyboardState&) = delete;
    KeyboardState& operator=(const KeyboardState&) = delete;
    ~KeyboardState();

    /// True while Alt is down: the Mod1 modifier of the keyboard state, so left and right count alike.
    bool alt_down();

    /// Asks for the raw key and button events of every keyboard and pointer
    /// (XInput 2, on the root window, without any grab: they still reach the
    /// focused window). False when the server has no XInput 2; the keys are
    /// then sampled instead.
    bool watch_key_events();
    /// Waits until keys or buttons go down or up anywhere, or `timeout_ms`
    /// pass (negative: for ever), and answers what happened as key events in
    /// the kernel's numbering (an X keycode less 8; buttons 1, 2, 3, 8, 9 as
    /// the left, middle, right, back and forward buttons; the wheel is not a
    /// button here). Without XInput 2 the keyboard and pointer are sampled
    /// every 20 ms and the changes answered. Sorvel's own key event that
    /// keeps a lone Alt from opening menus (send_modifier_release_mask) is
    /// left out.
    std::vector<InputEvent> read_key_events(int timeout_ms);

private:
    explicit KeyboardState(_XDisplay* display) : m_display(display) {}
    std::vector<InputEvent> sample_key_events(int timeout_ms);
    _XDisplay* m_display = nullptr;
    int m_xi_opcode = -1;
    int m_xtest_keyboard = -1;  ///< the XTest keyboard's device id, where there is one
    char m_sampled_keys[32] = {};
    unsigned m_sampled_buttons = 0;
};

enum class KeyEdge { Pressed, Released };

/// A key and the modifiers held with it. Caps Lock and Num Lock are ignored.
struct Hotkey {
    std::string key;  ///< X keysym name of the key, e.g. "space"
    bool control = false;
    bool alt = false;
};

using HotkeyHandler = std::function<void(KeyEdge)>;

/// "Control+Alt+Space": the hotkey as error texts show it.
std::string hotkey_text(const Hotkey& hotkey);

/// Grabs `hotkey` on the whole display, in its Caps Lock and Num Lock variants
/// too, through the key-grab thread and its own connection (started on first
/// use, lives for the process). Blocks until the server has answered. Presses
/// and releases reach `handler` on the key-grab thread; keyboard auto-repeat
/// adds none. A grab the server refuses (another client holds it) is answered
/// as an error and leaves no variant of `hotkey` grabbed. Grabs are never undone.
Status grab_hotkey(const Hotkey& hotkey, HotkeyHandler handler);

}  // namespace sorvel
