#pragma once
// What this process typed last, for the leading-space rule where the focused
// field cannot be read (terminals, toolkits without an accessible caret):
// the character before the caret is the last one typed as long as the same
// X window has the focus and the user has pressed no key or button since.
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvel::platform {

/// `text` was typed into X window `window`, the user's press count being
/// `presses` before it was; without either, nothing is kept.
void remember_typed(std::string_view text, std::optional<unsigned long> window, std::optional<std::uint64_t> presses);

/// The last character typed, while nothing can have moved the caret since;
/// nothing otherwise.
std::optional<char32_t> char_before_caret_by_last_typing();

}  // namespace sorvel::platform
