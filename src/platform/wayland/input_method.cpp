// Typing through the input-method protocol: the focused text input receives
// the text itself, exactly, whatever the keyboard layout. Line breaks and
// tabs are committed as text too, never pressed as keys: a Tab key moves the
// focus and a Return key sends a chat message or a form, and text committed
// after a key raced the key (Firefox dropped the text after a Return).
#include "platform/wayland/link_state.h"
#include "util/utf8.h"

namespace sorvel::platform::wayland {

namespace {

/// A commit carries at most this many bytes (a Wayland message holds 4096).
constexpr std::size_t max_commit_bytes = 3000;

void commit_piece(LinkState& s, const std::u32string& piece) {
    std::string bytes;
    for (char32_t c : piece) {
        std::size_t before = bytes.size();
        utf8::append(bytes, c);
        if (bytes.size() > max_commit_bytes) {
            std::string rest = bytes.substr(before);
            bytes.resize(before);
            zwp_input_method_v2_commit_string(s.input_method, bytes.c_str());
            zwp_input_method_v2_commit(s.input_method, s.done_count);
            wl_display_roundtrip(s.display);
            bytes = std::move(rest);
        }
    }
    if (bytes.empty()) return;
    zwp_input_method_v2_commit_string(s.input_method, bytes.c_str());
    zwp_input_method_v2_commit(s.input_method, s.done_count);
}

}  // namespace

Status commit_through_input_method(LinkState& s, const std::u32string& text) {
    if (!input_method_active(s)) return err("no text field takes input from the input method");
    commit_piece(s, text);
    wl_display_roundtrip(s.display);
    return ok_status();
}

}  // namespace sorvel::platform::wayland
