#pragma once
// Push-to-talk from the kernel's keyboard devices (/dev/input/event*), read
// without any grab: the keys still reach the focused application. The state
// machine below turns the key events of every watched keyboard into what the
// other push-to-talk sources report: whether Alt (left or right, on any
// keyboard) is held, and presses and releases of Alt+Space and
// Control+Alt+Space.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/evdev.h"

namespace sorvel {

/// What the keys did, in the order it happened.
enum class PttKeyEdge { alt_down, alt_up, shortcut_pressed, shortcut_released };

class PttKeyTracker {
public:
    /// One event of device `device`; answers the edges it caused.
    std::vector<PttKeyEdge> feed(int device, const InputEvent& event);
    /// The device is gone (unplugged, unreadable): its keys count as released.
    std::vector<PttKeyEdge> remove_device(int device);
    /// A device's keys as read afresh after the kernel dropped events (the
    /// state it reports then replaces what the events said).
    std::vector<PttKeyEdge> resync_device(int device, const std::set<std::uint16_t>& keys_down);

    bool alt_down() const;

private:
    std::vector<PttKeyEdge> settle(bool alt_was_down);
    bool held(std::uint16_t code) const;

    std::map<int, std::set<std::uint16_t>> m_down;  ///< keys held, per device
    bool m_shortcut = false;  ///< a shortcut press was reported, its release not yet
};

}  // namespace sorvel
