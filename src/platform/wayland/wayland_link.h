#pragma once
// The connection to the Wayland compositor that typing uses, separate from
// GTK's. One thread ("sorvel-wayland") owns it: it dispatches the compositor's
// events as they come (the input method's focus and surrounding text, the
// seat's keymap) and runs every typing job, so that no Wayland object is ever
// touched from two threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/display_backend.h"
#include "platform/wayland/keymap_plan.h"
#include "util/result.h"

struct wl_display;

namespace sorvel::platform::wayland {

class Link;

/// What the session's compositor offers, on a connection opened and closed
/// for the question; nothing when no Wayland display answers.
std::optional<WaylandFeatures> probe_display();

/// The state the typing jobs read and change; lives on the link's thread.
struct LinkState;

/// The live link, connected on first use; nothing when no Wayland display
/// answers. A link whose compositor went away is replaced on the next call.
std::shared_ptr<Link> link();

class Link {
public:
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /// Runs `job` on the link's thread and waits for it; an error when the
    /// connection is gone.
    Status run(const std::function<Status(LinkState&)>& job);

    WaylandFeatures features() const { return m_features; }
    bool alive() const;

    static std::shared_ptr<Link> connect();

private:
    Link() = default;
    void loop();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    WaylandFeatures m_features;
};

/// The text around the caret of the focused text input, as the input method
/// last heard it (bytes; `anchor` is the other end of the selection).
struct Surrounding {
    std::string text;
    std::uint32_t cursor = 0;
    std::uint32_t anchor = 0;
};

/// Input method state at the last `done`: whether a text input is focused
/// and wants input, and its surrounding text when it tells it.
bool input_method_active(LinkState& state);
std::optional<Surrounding> input_method_surrounding(LinkState& state);

/// Commits `text` (line breaks and tabs included) through the input method
/// in pieces that fit a message.
Status commit_through_input_method(LinkState& state, const std::u32string& text);

/// Types `text` as key presses of a virtual keyboard: the layout's own keys
/// (with their Shift or AltGr levels), a generated keymap for the rest.
/// `settle_after_keymap` is waited after a generated keymap's keys before the
/// layout's keymap comes back (an XWayland client reads keys late).
Status type_with_virtual_keyboard(LinkState& state, const std::u32string& text, int settle_after_keymap_ms);

/// Presses and releases, on the virtual keyboard, a key that the seat's
/// layout gives no symbol: the focused client hears a key and types nothing.
Status press_unbound_key(LinkState& state);

/// The keys of the seat's layout (its group `group`, or the first where it
/// has no such group), as the compositor last sent it, or the system's
/// default layout before it has; nothing when the layout cannot be read.
std::optional<std::unordered_map<char32_t, KeyStroke>> seat_layout_keys(LinkState& state, std::uint32_t group);

/// The characters of `text` that `keys` lack, each once, in order of first
/// appearance; an error for a control character, which no key can type.
Result<std::u32string> chars_outside(const std::unordered_map<char32_t, KeyStroke>& keys, const std::u32string& text);

/// A round trip: everything sent so far has been handled by the compositor
/// (and passed on to the focused client).
void round_trip(LinkState& state);

}  // namespace sorvel::platform::wayland
