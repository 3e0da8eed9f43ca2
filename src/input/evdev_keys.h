#pragma once
// The push-to-talk key as the keys and buttons say it. The state machine
// below takes key and button events in the kernel's numbering — from the
// keyboard devices (/dev/input/event*) or from the X server's raw key events,
// whose keycodes are the kernel's plus 8 — and answers what the key sources
// report: a hold of the chosen key that is a dictation, the hold becoming a
// chord (another key or a mouse button went down during it: Alt+Tab, Alt+F4,
// Alt with a click), and presses and releases of Alt+Space and
// Control+Alt+Space.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/evdev.h"

namespace sorvel {

/// A key the user may choose to hold for push-to-talk.
struct PttKeyChoice {
    const char* id;      ///< as kept in store.json: "alt", "right_alt", "right_ctrl", "f1".."f12", "off"
    const char* name;    ///< as log lines name it: "Alt", "Right Alt", "F9"
    std::vector<std::uint16_t> codes;  ///< any of these held is the hold; none for "off"
    /// An Alt key: a lone press and release of it opens menu bars, and Space
    /// with it is the Alt+Space shortcut rather than a chord.
    bool is_alt = false;
};

/// Every choice, the default ("alt": either Alt) first.
const std::vector<PttKeyChoice>& ptt_key_choices();
/// The choice with `id`, or nothing when no choice has that id.
const PttKeyChoice* find_ptt_key(std::string_view id);
/// The default choice, either Alt.
const PttKeyChoice& default_ptt_key();

/// The key chosen now: set by the setting's command, read by the key monitor.
class PttKeySetting {
public:
    const PttKeyChoice& get() const { return *m_choice.load(); }
    void set(const PttKeyChoice& choice) { m_choice.store(&choice); }

private:
    std::atomic<const PttKeyChoice*> m_choice{&default_ptt_key()};
};

/// What the keys did, in the order it happened.
enum class PttKeyEdge { key_down, key_up, chord, shortcut_pressed, shortcut_released };

struct PttEdge {
    PttKeyEdge kind;
    std::string chord;  ///< for `chord`: what was pressed, "Alt+Tab"
    bool operator==(const PttEdge&) const = default;
};

class PttKeyTracker {
public:
    explicit PttKeyTracker(const PttKeyChoice& key = default_ptt_key()) : m_key(&key) {}

    /// The key to watch from now on; a hold under way ends (its key is no
    /// longer the push-to-talk key) without a release.
    void set_key(const PttKeyChoice& key);
    const PttKeyChoice& key() const { return *m_key; }

    /// One event of device `device`; answers the edges it caused.
    std::vector<PttEdge> feed(int device, const InputEvent& event);
    /// The device is gone (unplugged, unreadable): its keys count as released.
    std::vector<PttEdge> remove_device(int device);
    /// A device's keys as read afresh after the kernel dropped events (the
    /// state it reports then replaces what the events said).
    std::vector<PttEdge> resync_device(int device, const std::set<std::uint16_t>& keys_down);

    /// True while a hold that is a dictation goes on (no chord yet).
    bool holding() const { return m_hold == Hold::dictation; }

    /// Presses so far of keys and buttons that can move a caret or the
    /// focus: not the push-to-talk key, not a modifier or lock key, not the
    /// Space of the Alt+Space shortcut.
    std::uint64_t other_presses() const { return m_other_presses; }

private:
    enum class Hold {
        none,       ///< the key is up
        dictation,  ///< held alone
        chord,      ///< held with another key or button: not a dictation until it is released
    };

    std::vector<PttEdge> settle(bool key_was_down);
    bool held(std::uint16_t code) const;
    bool alt_down() const;
    bool key_down() const;
    /// A key or button down that is not the push-to-talk key.
    std::optional<std::uint16_t> other_down() const;

    const PttKeyChoice* m_key;
    std::map<int, std::set<std::uint16_t>> m_down;  ///< keys and buttons held, per device
    Hold m_hold = Hold::none;
    bool m_shortcut = false;  ///< a shortcut press was reported, its release not yet
    std::uint64_t m_other_presses = 0;
};

/// True for the codes the tracker follows: keyboard keys and mouse buttons
/// (not the touch and tool codes of touchpads and tablets, which go down
/// whenever a finger rests on them).
bool is_ptt_tracked_code(std::uint16_t code);

}  // namespace sorvel
