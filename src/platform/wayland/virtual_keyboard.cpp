// Typing as key presses of a virtual keyboard. The keyboard is created once
// and kept: every new one is a new input device to the compositor. It carries
// the seat's own layout, whose keys type most text (Shift and AltGr levels
// through the modifiers request). Characters the layout lacks go on keys it
// leaves free, in one extended keymap for the whole text (or, when there are
// more of them than free keys, runs of them on generated keymaps); the
// layout's keymap comes back afterwards.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "core/log.h"
#include "platform/wayland/keymap_plan.h"
#include "platform/wayland/link_state.h"

namespace sorvel::platform::wayland {

namespace {

/// Requests sent between two round trips, so that the socket never fills
/// faster than the compositor reads it.
constexpr std::size_t keys_per_round_trip = 200;

/// The seat's layout as the compositor sent it, or the system's default
/// layout when no keyboard has told us one yet.
std::string layout_keymap_text(LinkState& s) {
    if (!s.layout_keymap.empty()) return s.layout_keymap;
    KeymapPtr keymap(xkb_keymap_new_from_names(s.xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return {};
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return {};
    std::string out(text);
    std::free(text);
    return out;
}

Status upload_keymap(LinkState& s, const std::string& text) {
    if (s.uploaded_keymap == text) return ok_status();
    int fd = memfd_create("sorvel-keymap", MFD_CLOEXEC);
    if (fd < 0) return err("cannot create a keymap file for the virtual keyboard");
    const std::size_t size = text.size() + 1;  // the reader expects the terminating NUL
    bool written = static_cast<std::size_t>(write(fd, text.c_str(), size)) == size;
    if (written) zwp_virtual_keyboard_v1_keymap(s.virtual_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                                static_cast<std::uint32_t>(size));
    close(fd);  // the request carries its own copy of the descriptor
    if (!written) return err("cannot write the virtual keyboard's keymap");
    s.uploaded_keymap = text;
    return ok_status();
}

std::uint32_t next_time(LinkState& s) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    s.key_time_ms = std::max<std::uint32_t>(s.key_time_ms, static_cast<std::uint32_t>(now));
    return s.key_time_ms;
}

class KeySender {
public:
    explicit KeySender(LinkState& s) : m_s(s) {}

    void stroke(const KeyStroke& key) {
        if (key.mods != m_mods) {
            zwp_virtual_keyboard_v1_modifiers(m_s.virtual_keyboard, key.mods, 0, 0, 0);
            m_mods = key.mods;
        }
        const std::uint32_t evdev = key.keycode - 8;
        zwp_virtual_keyboard_v1_key(m_s.virtual_keyboard, next_time(m_s), evdev, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(m_s.virtual_keyboard, next_time(m_s), evdev, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (++m_since_round_trip >= keys_per_round_trip) round_trip();
    }

    /// Modifiers back to none, and everything handled by the compositor.
    void finish() {
        if (m_mods != 0) zwp_virtual_keyboard_v1_modifiers(m_s.virtual_keyboard, 0, 0, 0, 0);
        m_mods = 0;
        round_trip();
    }

private:
    void round_trip() {
        wl_display_roundtrip(m_s.display);
        m_since_round_trip = 0;
    }

    LinkState& m_s;
    std::uint32_t m_mods = ~0u;
    std::size_t m_since_round_trip = 0;
};

/// The keys of the layout `layout_text` (its group `group`, or its first
/// where it has no such group); nothing when it cannot be read.
std::optional<std::unordered_map<char32_t, KeyStroke>> keys_of(LinkState& s, const std::string& layout_text,
                                                               std::uint32_t group = 0) {
    if (layout_text.empty()) return std::nullopt;
    KeymapPtr layout(xkb_keymap_new_from_string(s.xkb, layout_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!layout) return std::nullopt;
    return layout_keys(layout.get(), group < xkb_keymap_num_layouts(layout.get()) ? group : 0);
}

}  // namespace

std::optional<std::unordered_map<char32_t, KeyStroke>> seat_layout_keys(LinkState& s, std::uint32_t group) {
    return keys_of(s, layout_keymap_text(s), group);
}

Result<std::u32string> chars_outside(const std::unordered_map<char32_t, KeyStroke>& keys, const std::u32string& text) {
    std::u32string missing;
    for (char32_t c : text) {
        if (keysym_for_char(c) == 0) return err("cannot type a control character");
        if (!keys.count(c) && missing.find(c) == std::u32string::npos) missing.push_back(c);
    }
    return missing;
}

namespace {

/// A line break goes as Shift+Return: it breaks the line in text areas and
/// chat boxes, where a plain Return sends the message or the form. (XKB's
/// Shift is always its first modifier.)
KeyStroke key_for(char32_t c, const KeyStroke& key) {
    if (c != U'\n') return key;
    return KeyStroke{key.keycode, key.mods | 1u};
}

}  // namespace

Status type_with_virtual_keyboard(LinkState& s, const std::u32string& text, int settle_after_keymap_ms) {
    if (!s.vk_manager || !s.seat) return err("the compositor offers no virtual keyboard");
    if (!s.virtual_keyboard) s.virtual_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.vk_manager, s.seat);

    const std::string layout_text = layout_keymap_text(s);
    const auto layout = keys_of(s, layout_text);
    if (!layout) return err("cannot read the keyboard layout");
    const auto& keys = *layout;

    auto outside = chars_outside(keys, text);
    if (!outside) return Error{outside.error()};
    const std::u32string& missing = *outside;
    if (missing.empty()) {
        if (auto status = upload_keymap(s, layout_text); !status) return status;
        KeySender sender(s);
        for (char32_t c : text) sender.stroke(key_for(c, keys.at(c)));
        sender.finish();
        return ok_status();
    }

    // Usually the layout's free keys hold every other character: one keymap
    // for the whole text, the layout's own keys where it has the character.
    std::set<std::uint32_t> used;
    for (char32_t c : text)
        if (auto key = keys.find(c); key != keys.end()) used.insert(key->second.keycode);
    if (auto extended = extended_keymap(s.xkb, layout_text, missing, used)) {
        if (auto status = upload_keymap(s, extended->text); !status) return status;
        KeySender sender(s);
        for (char32_t c : text) sender.stroke(key_for(c, keys.count(c) ? keys.at(c) : extended->added.at(c)));
        sender.finish();
        // The client must have read these keys before their keycodes mean
        // nothing again.
        if (settle_after_keymap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_after_keymap_ms));
        return upload_keymap(s, layout_text);
    }

    // More characters than free keys: runs of them on generated keymaps.
    for (std::size_t i = 0; i < text.size();) {
        if (keys.count(text[i])) {
            if (auto status = upload_keymap(s, layout_text); !status) return status;
            KeySender sender(s);
            for (; i < text.size() && keys.count(text[i]); ++i) sender.stroke(key_for(text[i], keys.at(text[i])));
            sender.finish();
            continue;
        }
        std::u32string distinct;
        std::size_t end = i;
        for (; end < text.size() && !keys.count(text[end]); ++end) {
            if (distinct.find(text[end]) != std::u32string::npos) continue;
            if (distinct.size() == generated_keymap_capacity) break;
            distinct.push_back(text[end]);
        }
        auto generated = generated_keymap(s.xkb, distinct);
        if (!generated) return err("cannot build a keymap for the characters to type");
        if (auto status = upload_keymap(s, generated->text); !status) return status;
        KeySender sender(s);
        for (; i < end; ++i) sender.stroke(key_for(text[i], generated->keys.at(text[i])));
        sender.finish();
        if (settle_after_keymap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_after_keymap_ms));
    }
    return upload_keymap(s, layout_text);
}

Status press_unbound_key(LinkState& s) {
    if (!s.vk_manager || !s.seat) return err("the compositor offers no virtual keyboard");
    if (!s.virtual_keyboard) s.virtual_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.vk_manager, s.seat);
    const std::string layout_text = layout_keymap_text(s);
    KeymapPtr layout(xkb_keymap_new_from_string(s.xkb, layout_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!layout) return err("cannot read the keyboard layout");
    // The highest keycode the layout gives no symbol: nothing to type, no
    // shortcut to trigger.
    xkb_keycode_t unbound = 0;
    for (xkb_keycode_t code = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(layout.get()), 255);
         code >= std::max<xkb_keycode_t>(xkb_keymap_min_keycode(layout.get()), 9) && unbound == 0; --code)
        if (xkb_keymap_num_layouts_for_key(layout.get(), code) == 0) unbound = code;
    if (unbound == 0) return err("the keyboard layout binds every key");
    if (auto status = upload_keymap(s, layout_text); !status) return status;
    KeySender sender(s);
    sender.stroke(KeyStroke{unbound, 0});
    sender.finish();
    return ok_status();
}

}  // namespace sorvel::platform::wayland
