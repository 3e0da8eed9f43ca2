#include "input/evdev_keys.h"

#include <linux/input.h>

namespace sorvel {

const std::vector<PttKeyChoice>& ptt_key_choices() {
    static const std::vector<PttKeyChoice> choices{
        {"alt", "Alt", {KEY_LEFTALT, KEY_RIGHTALT}, true},
        {"right_alt", "Right Alt", {KEY_RIGHTALT}, true},
        {"right_ctrl", "Right Ctrl", {KEY_RIGHTCTRL}, false},
        {"f1", "F1", {KEY_F1}, false},
        {"f2", "F2", {KEY_F2}, false},
        {"f3", "F3", {KEY_F3}, false},
        {"f4", "F4", {KEY_F4}, false},
        {"f5", "F5", {KEY_F5}, false},
        {"f6", "F6", {KEY_F6}, false},
        {"f7", "F7", {KEY_F7}, false},
        {"f8", "F8", {KEY_F8}, false},
        {"f9", "F9", {KEY_F9}, false},
        {"f10", "F10", {KEY_F10}, false},
        {"f11", "F11", {KEY_F11}, false},
        {"f12", "F12", {KEY_F12}, false},
        {"off", "no key", {}, false},
    };
    return choices;
}

const PttKeyChoice* find_ptt_key(std::string_view id) {
    for (const PttKeyChoice& choice : ptt_key_choices())
        if (id == choice.id) return &choice;
    return nullptr;
}

const PttKeyChoice& default_ptt_key() { return ptt_key_choices().front(); }

bool is_ptt_tracked_code(std::uint16_t code) {
    if (code < BTN_MISC) return true;                        // keyboard keys
    if (code >= BTN_LEFT && code <= BTN_TASK) return true;   // mouse buttons
    return code >= KEY_OK && code < BTN_DPAD_UP;            // the later keyboard keys
}

namespace {

/// Keys that change what other keys do, and nothing else.
bool is_modifier_code(std::uint16_t code) {
    switch (code) {
    case KEY_LEFTCTRL: case KEY_RIGHTCTRL: case KEY_LEFTSHIFT: case KEY_RIGHTSHIFT: case KEY_LEFTALT:
    case KEY_RIGHTALT: case KEY_LEFTMETA: case KEY_RIGHTMETA: case KEY_CAPSLOCK: case KEY_NUMLOCK:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool PttKeyTracker::held(std::uint16_t code) const {
    for (const auto& [device, keys] : m_down)
        if (keys.count(code)) return true;
    return false;
}

bool PttKeyTracker::alt_down() const { return held(KEY_LEFTALT) || held(KEY_RIGHTALT); }

bool PttKeyTracker::key_down() const {
    for (std::uint16_t code : m_key->codes)
        if (held(code)) return true;
    return false;
}

std::optional<std::uint16_t> PttKeyTracker::other_down() const {
    for (const auto& [device, keys] : m_down)
        for (std::uint16_t code : keys) {
            bool mine = false;
            for (std::uint16_t k : m_key->codes) mine = mine || k == code;
            if (!mine) return code;
        }
    return std::nullopt;
}

void PttKeyTracker::set_key(const PttKeyChoice& key) {
    m_key = &key;
    // The keys held now were pressed for the old choice: the new key counts
    // only from its next press.
    m_hold = key_down() ? Hold::chord : Hold::none;
}

std::vector<PttEdge> PttKeyTracker::settle(bool key_was_down) {
    std::vector<PttEdge> edges;
    // A shortcut ends when its Space is up or its Alt is.
    if (m_shortcut && (!held(KEY_SPACE) || !alt_down())) {
        m_shortcut = false;
        edges.push_back({PttKeyEdge::shortcut_released, {}});
    }
    const bool key = key_down();
    if (key_was_down && !key) {
        if (m_hold == Hold::dictation) edges.push_back({PttKeyEdge::key_up, {}});
        m_hold = Hold::none;
    }
    return edges;
}

std::vector<PttEdge> PttKeyTracker::feed(int device, const InputEvent& event) {
    if (event.type != EV_KEY || event.value == 2) return {};  // auto-repeat changes nothing
    if (!is_ptt_tracked_code(event.code)) return {};
    const bool alt_was_down = alt_down();
    const bool key_was_down = key_down();
    auto& keys = m_down[device];
    const bool was_down = keys.count(event.code) > 0;
    const bool press = event.value == 1;
    if (press) keys.insert(event.code);
    else keys.erase(event.code);

    std::vector<PttEdge> edges;
    // Space going down with Alt held (and Control or not) is the shortcut;
    // any other key in between does not stop it from being one.
    const bool shortcut_press = event.code == KEY_SPACE && press && !was_down && alt_was_down && !m_shortcut;
    if (shortcut_press) {
        m_shortcut = true;
        edges.push_back({PttKeyEdge::shortcut_pressed, {}});
    }
    if (press && !was_down) {
        bool mine = false;
        for (std::uint16_t k : m_key->codes) mine = mine || k == event.code;
        if (!mine && !shortcut_press && !is_modifier_code(event.code)) ++m_other_presses;
        if (mine && !key_was_down) {
            // Alone it is a dictation; after another key it is a chord
            // (Control+Alt+T, Shift+F10) until it is released.
            m_hold = other_down() ? Hold::chord : Hold::dictation;
            if (m_hold == Hold::dictation) edges.push_back({PttKeyEdge::key_down, {}});
        } else if (!mine && m_hold == Hold::dictation && !(shortcut_press && m_key->is_alt)) {
            // Another key or a button during the hold: not a dictation after
            // all. Space with Alt is the shortcut, which takes the hold over.
            m_hold = Hold::chord;
            edges.push_back({PttKeyEdge::chord, std::string(m_key->name) + "+" + input_code_name(event.code)});
        }
    }
    for (PttEdge& edge : settle(key_was_down)) edges.push_back(std::move(edge));
    return edges;
}

std::vector<PttEdge> PttKeyTracker::remove_device(int device) {
    const bool key_was_down = key_down();
    m_down.erase(device);
    return settle(key_was_down);
}

std::vector<PttEdge> PttKeyTracker::resync_device(int device, const std::set<std::uint16_t>& keys_down) {
    const bool key_was_down = key_down();
    m_down[device].clear();
    for (std::uint16_t code : keys_down)
        if (is_ptt_tracked_code(code)) m_down[device].insert(code);
    std::vector<PttEdge> edges = settle(key_was_down);
    // The key went down while events were lost: what is held with it decides.
    if (!key_was_down && key_down() && m_hold == Hold::none) {
        m_hold = other_down() ? Hold::chord : Hold::dictation;
        if (m_hold == Hold::dictation) edges.push_back({PttKeyEdge::key_down, {}});
    }
    return edges;
}

}  // namespace sorvel
