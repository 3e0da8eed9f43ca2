#pragma once
// The Wayland ways of typing, one function each, for the table in
// typing_backends.h; and the input method's view of the focused field.
#include <optional>
#include <string_view>

#include "util/result.h"

namespace sorvel::platform::wayland {

/// What the compositor offers typing, and whether a native text input takes
/// the input method's text now (the latest state: read after a round trip).
struct LinkView {
    bool input_method = false;
    bool input_method_active = false;
    bool virtual_keyboard = false;
};
/// Nothing when no Wayland display answers. The typing calls below act on
/// the state as this last read it: read it just before.
std::optional<LinkView> read_link();

/// Commits `text` to the focused text input through the input method. A text
/// input focused just before may not have enabled the input method yet: it is
/// awaited a moment. An error when none takes the text.
Status commit_text(std::string_view text);

/// Types `text` as keys of the virtual keyboard. `x_client_focused`: the keys
/// go to an XWayland window, which needs a moment to read them before their
/// keycodes are given other characters.
Status type_keys(std::string_view text, bool x_client_focused);

/// Types `text` through the RemoteDesktop portal. Only characters of the
/// seat's layout can be typed there: a text with others types nothing and
/// answers an error naming them.
Status type_through_portal(std::string_view text);

/// The RemoteDesktop portal is there.
bool portal_present();
/// Whether the user consented to typing through the portal, asking first
/// (the desktop's dialog) when `ask`.
bool portal_consent(bool ask);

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

}  // namespace sorvel::platform::wayland
