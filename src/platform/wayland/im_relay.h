#pragma once
// Sorvel as the input method of a compositor that starts its input method
// itself and offers it only to that process (KWin: input-method-v1, chosen in
// the desktop's settings). The compositor runs sorvel-input-method, which
// holds the input method and its context for the focused text input; the
// program hands it texts over a socket in the user's runtime folder, one JSON
// line a request and one an answer. Either end talks only to a peer of its
// own user.
#include <optional>
#include <string>
#include <string_view>

#include "platform/wayland/wayland_link.h"
#include "util/result.h"

namespace sorvel::platform::wayland {

/// The relay's socket for the session's Wayland display:
/// $XDG_RUNTIME_DIR/sorvel-input-method-<display name>; nothing without a
/// runtime folder.
std::optional<std::string> relay_socket_path();

/// What the relay holds: whether a text input takes the input method's text
/// now, and the text around its caret when it tells it.
struct RelayState {
    bool active = false;
    std::optional<Surrounding> surrounding;
};

/// The relay's state after a round trip with the compositor; nothing when no
/// relay answers.
std::optional<RelayState> relay_state();

/// Commits `text` to the focused text input through the relay: true once it
/// has, false when no text input takes the input method's text now (nothing
/// typed), an error when no relay answers or the text did not all arrive.
Result<bool> relay_commit(std::string_view text);

/// The relay itself: binds the compositor's input method (the compositor
/// hands this process its connection) and serves the socket until the
/// compositor or a signal ends it. The exit status.
int serve_input_method_relay();

}  // namespace sorvel::platform::wayland
