#pragma once
// Typing text into whichever application has keyboard focus, as synthetic key
// events (never through the clipboard), and the leading-space rule that looks
// at the focused text field before typing. No X11 or AT-SPI header leaks from here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace sorvel::platform {

/// Types `text` into the focused application: one key press and one release
/// per character, each carrying that character, with the keyboard's modifiers
/// cleared, whatever the active layout. Logs the count after a non-empty text.
Status insert_text(std::string_view text);

/// Whether the last text insert_text typed on this thread went as key presses (the virtual
/// keyboard, the RemoteDesktop portal, XTest) rather than as text committed to the field (the
/// input method). Some applications drop a character beyond U+FFFF that comes as a key.
bool last_text_went_as_keys();

/// While the push-to-talk Alt is held: sends one key event that no
/// application acts on, so that the Alt release is not a lone Alt to them
/// (a lone Alt opens menu bars, which then take the typed text). Nothing
/// visible happens; an error says why nothing could be sent.
Status keep_alt_release_from_menus();

/// Readies what typing needs before the first text (on Wayland: the
/// connection that makes this process the seat's input method). Cheap to
/// call again.
void prepare_typing();

/// `text`, or one space followed by `text` when the focused text field has a
/// character other than white space just before its caret. Every failed query
/// answers `text` unchanged.
std::string prepare_insert_text(const std::string& text);

/// The last `chars` characters before the caret of the focused text field of
/// another application, as its accessibility interface tells them; nothing
/// when no focused text field can be read there.
std::optional<std::string> text_before_caret(std::size_t chars);

/// The leading-space rule given the character just before the caret (nothing
/// when the caret is at the start or the field could not be read).
std::string with_leading_space_rule(const std::string& text, std::optional<char32_t> before_caret);

/// The character whose UTF-16 span contains `index` (a character above U+FFFF
/// spans two indices), or nothing when `index` is at or past the UTF-16 length.
std::optional<char32_t> char_at_utf16_index(std::string_view text, std::size_t index);

}  // namespace sorvel::platform
