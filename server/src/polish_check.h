#pragma once
// Whether a language model's answer is the user's words polished, and not an
// answer to them, a comment on them, a translation or something else.
#include <string>
#include <string_view>

#include "util/result.h"

namespace sorvel::server {

/// The trimmed answer when it may stand for `input`; otherwise the check
/// that refused it:
///   "empty"; "control characters"; "markup" (HTML tags or markdown the
///   input did not have); "too long" (over 1.5 times and 20 characters
///   more); "more lines"; "another script" (Latin for Cyrillic or the
///   reverse); "words changed" (fewer than four in five of the input's
///   words kept in order, or more than one in five added; one either way
///   for a short text).
/// Words are compared case-folded, without punctuation.
Result<std::string> check_polish_answer(std::string_view input, std::string_view answer);

}  // namespace sorvel::server
