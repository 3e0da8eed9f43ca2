#pragma once
// What a recogniser answered, made fit to be typed: the desktop program types
// the text it gets into whatever window has the focus.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace sorvel::server {

/// The most characters a recording of `audio_seconds` can honestly yield:
/// far more than anyone speaks (about 15 a second), far less than an answer
/// gone wrong.
std::size_t transcript_bound(double audio_seconds);

/// `text` with terminal escape sequences and control characters (C0, DEL,
/// C1) made spaces, bidirectional overrides and marks removed, ill-formed
/// UTF-8 replaced, white space collapsed and trimmed. A text longer than
/// transcript_bound(audio_seconds) is an error: "answered N characters for
/// S s of audio".
Result<std::string> clean_transcript(std::string_view text, double audio_seconds);

}  // namespace sorvel::server
