#pragma once
// The ways a text can be typed, as one table read best first. The typing call
// takes the first way that suits the focused client; the permission answer
// asks the first way the session offers. Both read the same entries, so the
// choice is stated once; a test gives its own entries.
#include <functional>
#include <span>
#include <string_view>

#include "util/result.h"

namespace sorvel::platform {

/// What the choice needs to know, read once per text (or per question).
struct TypingSituation {
    /// Typing goes through a Wayland compositor that answers.
    bool wayland = false;
    /// The compositor lets this process be the seat's input method ...
    bool input_method = false;
    /// ... and a native text input takes the input method's text now.
    bool input_method_active = false;
    /// The compositor offers virtual keyboards.
    bool virtual_keyboard = false;
    /// The RemoteDesktop portal is there (asked only where the compositor
    /// offers no virtual keyboard).
    bool portal = false;
    /// The focused window is an X client (any window on an X11 session, an
    /// XWayland one in a Wayland session).
    bool x_client_focused = false;
    /// An X server takes synthetic input (XTEST); read for the permission
    /// answer only.
    bool x_server = false;
};

struct TypingBackend {
    /// As $SORVEL_TYPING names it: "input-method".
    std::string_view id;
    /// As the log says how a text was typed: "inserted 5 chars via <name> (no clipboard)".
    std::string_view name;
    /// The session has it.
    std::function<bool(const TypingSituation&)> offered;
    /// It is the way for the client that has the focus now.
    std::function<bool(const TypingSituation&)> suits;
    /// Types the whole text, or answers why it could not.
    std::function<Status(std::string_view text, const TypingSituation&)> type;
    /// Where using it needs the user's consent: whether it was given, asking
    /// first when `ask`. Empty: none is needed.
    std::function<bool(bool ask)> consent;
    /// Its text goes as key presses, not as text committed to the field.
    bool as_keys = false;
};

/// The entry $SORVEL_TYPING-style `forced` names, or without one (or with a
/// name no entry has) the first that suits; nothing when none does.
const TypingBackend* choose_typing_backend(std::span<const TypingBackend> backends, const TypingSituation& situation,
                                           std::string_view forced);

/// Types a non-empty `text` with the chosen entry and logs
/// "inserted N chars via <name> (no clipboard)" once it has; `used`, when given, is set to the
/// entry that typed it (nothing when none did).
Status type_with(std::span<const TypingBackend> backends, const TypingSituation& situation, std::string_view forced,
                 std::string_view text, const TypingBackend** used = nullptr);

/// Whether this process may type: the forced entry or the first the session
/// offers, with its consent where it needs one; false when none is offered.
bool typing_permitted(std::span<const TypingBackend> backends, const TypingSituation& situation,
                      std::string_view forced, bool ask);

/// Whether the way chosen for the focused client (see choose_typing_backend)
/// may type now, asking for its consent where it needs one: a way that needs
/// none is never held up by another's (XTest into an XWayland window beside
/// the portal); false when no way suits.
bool typing_allowed_for_focus(std::span<const TypingBackend> backends, const TypingSituation& situation,
                              std::string_view forced);

/// The session's own table.
std::span<const TypingBackend> session_typing_backends();
/// typing_allowed_for_focus() of the session and the client focused now.
bool session_typing_allowed_for_focus();
/// Whether the session allows typing (see typing_permitted), asking for
/// consent where it is needed and `ask`.
bool session_typing_permitted(bool ask);

}  // namespace sorvel::platform
