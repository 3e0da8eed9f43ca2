#include "input/evdev_keys.h"

#include <linux/input.h>


namespace sorvel {

bool PttKeyTracker::held(std::uint16_t code) const {
    for (const auto& [device, keys] : m_down)
        if (keys.count(code)) return true;
    return false;
}

bool PttKeyTracker::alt_down() const { return held(KEY_LEFTALT) || held(KEY_RIGHTALT); }

std::vector<PttKeyEdge> PttKeyTracker::settle(bool alt_was_down) {
    std::vector<PttKeyEdge> edges;
    // A shortcut ends when its Space is up or its Alt is.
    if (m_shortcut && (!held(KEY_SPACE) || !alt_down())) {
        m_shortcut = false;
        edges.push_back(PttKeyEdge::shortcut_released);
    }
    const bool alt = alt_down();
    if (alt != alt_was_down) edges.push_back(alt ? PttKeyEdge::alt_down : PttKeyEdge::alt_up);
    return edges;
}

std::vector<PttKeyEdge> PttKeyTracker::feed(int device, const InputEvent& event) {
    if (event.type != EV_KEY || event.value == 2) return {};  // auto-repeat changes nothing
    const bool alt_was_down = alt_down();
    auto& keys = m_down[device];
    const bool was_down = keys.count(event.code) > 0;
    if (event.value == 1) keys.insert(event.code);
    else keys.erase(event.code);

    std::vector<PttKeyEdge> edges;
    // Space going down with Alt held (and Control or not) is the shortcut;
    // any other key in between does not stop it from being one.
    if (event.code == KEY_SPACE && event.value == 1 && !was_down && alt_was_down && !m_shortcut) {
        m_shortcut = true;
        edges.push_back(PttKeyEdge::shortcut_pressed);
    }
    for (PttKeyEdge edge : settle(alt_was_down)) edges.push_back(edge);
    return edges;
}

std::vector<PttKeyEdge> PttKeyTracker::remove_device(int device) {
    const bool alt_was_down = alt_down();
    m_down.erase(device);
    return settle(alt_was_down);
}

std::vector<PttKeyEdge> PttKeyTracker::resync_device(int device, const std::set<std::uint16_t>& keys_down) {
    const bool alt_was_down = alt_down();
    m_down[device] = keys_down;
    return settle(alt_was_down);
}

}  // namespace sorvel
