// Typing through the input-method protocol: the focused text input receives
// the text itself, exactly, whatever the keyboard layout. Line breaks and
// tabs are keys (Return, Tab), as a user would type them.
#include <chrono>
#include <thread>

#include "platform/wayland/link_state.h"
#include "util/utf8.h"

namespace sorvel::platform::wayland {

namespace {

/// A commit carries at most this many bytes (a Wayland message holds 4096).
constexpr std::size_t max_commit_bytes = 3000;
/// How long a text input may take to report the change a key made.
constexpr std::chrono::milliseconds key_report_wait{500};

/// Waits until the text input has reported a state after `done_before`
/// (or the wait runs out). A client reads keys through its own event queue
/// but applies committed text as soon as it arrives: text committed after a
/// key must wait until the key has been handled, which the text input's next
/// state report tells.
void await_report(LinkState& s, std::uint32_t done_before) {
    auto deadline = std::chrono::steady_clock::now() + key_report_wait;
    while (s.done_count == done_before && std::chrono::steady_clock::now() < deadline) {
        wl_display_roundtrip(s.display);
        if (s.done_count == done_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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
    std::u32string piece;
    for (char32_t c : text) {
        if (c != U'\n' && c != U'\t') {
            piece.push_back(c);
            continue;
        }
        if (s.vk_manager) {
            // The text before the key, reported by the text input, then the key.
            if (!piece.empty()) {
                const std::uint32_t before_commit = s.done_count;
                commit_piece(s, piece);
                piece.clear();
                await_report(s, before_commit);
            }
            const std::uint32_t done_before = s.done_count;
            if (auto status = type_with_virtual_keyboard(s, std::u32string(1, c), 0); !status) return status;
            await_report(s, done_before);
        } else {
            piece.push_back(c);  // no keyboard to press: the character itself
        }
    }
    commit_piece(s, piece);
    wl_display_roundtrip(s.display);
    return ok_status();
}

}  // namespace sorvel::platform::wayland
