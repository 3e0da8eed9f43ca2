#pragma once
// UTF-8 helpers: validation, decoding to code points and Unicode White_Space.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::utf8 {

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text);
/// Decodes well-formed UTF-8; an ill-formed byte decodes as U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
/// `text` itself when well-formed, otherwise with every ill-formed byte replaced by U+FFFD.
std::string sanitize(std::string_view text);
void append(std::string& out, char32_t code_point);
/// Unicode White_Space property.
bool is_white_space(char32_t c);
/// Number of code points.
std::size_t length(std::string_view text);
/// `text` without leading and trailing Unicode white space.
std::string trim(std::string_view text);

}  // namespace sorvel::utf8
