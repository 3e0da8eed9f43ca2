#pragma once
// Typing on a Wayland session, for the chooser in text_input.h.
#include <optional>
#include <string_view>

#include "util/result.h"

namespace sorvel::platform::wayland {

/// The mechanisms, best first.
enum class Mechanism { input_method, virtual_keyboard, remote_desktop, xtest };

/// "input method", "virtual keyboard", "RemoteDesktop portal", "XTest".
const char* mechanism_name(Mechanism mechanism);

/// The mechanism $SORVEL_TYPING forces ("input-method", "virtual-keyboard",
/// "remote-desktop", "xtest"), if it names one.
std::optional<Mechanism> forced_mechanism();

/// Types `text` into the focused client with the best mechanism for it: the
/// input method when a text input of a native client is focused, XTest when
/// an XWayland window is, the virtual keyboard otherwise, or where the
/// compositor has none the RemoteDesktop portal (XTest without the portal).
/// Through the portal only characters of the seat's layout can be typed: a
/// text with others types nothing and answers an error naming them.
Status insert_text(std::string_view text);

/// The character before the caret (or before the selection) as the input
/// method heard it from the focused text input. `known` is false when the
/// input method cannot tell (not bound, no text input focused, or the text
/// input sends no surrounding text).
struct CaretContext {
    bool known = false;
    std::optional<char32_t> before;
};
CaretContext caret_context();

/// While the push-to-talk Alt is held on a keyboard device: a key without a
/// symbol from the virtual keyboard, so that the focused native client does
/// not take the Alt release for a lone Alt (see text_input.h).
Status mask_modifier_release();

/// Connects to the compositor and becomes the seat's input method ahead of
/// the first text, so that the focused text input is known by then.
void prepare();

/// True when one of the typing mechanisms is available to this session.
bool typing_available();

/// Where typing goes through the RemoteDesktop portal (the compositor offers
/// neither the input method nor the virtual keyboard, or $SORVEL_TYPING
/// forces it) and the portal is there: whether the user consented, asking
/// first (the desktop's dialog) when `ask`. Nothing on any other session.
std::optional<bool> portal_typing_consent(bool ask);

}  // namespace sorvel::platform::wayland
