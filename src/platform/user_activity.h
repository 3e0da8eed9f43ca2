#pragma once
// Whether the user has pressed a key or a button since a given moment: the
// key monitor counts the presses that can move a caret or the focus (not the
// modifiers, not the push-to-talk key, not Sorvel's own typing), and typing
// compares the count with the one it saw before.
#include <cstdint>
#include <optional>

namespace sorvel::platform {

/// The key monitor's count so far; it calls this only where it sees every
/// key and button of the session.
void note_user_presses(std::uint64_t total);

/// The count; nothing while no monitor that sees every press has counted.
std::optional<std::uint64_t> user_presses();

}  // namespace sorvel::platform
