#pragma once
// Transcript polishing: the language announced to the cleaning service, the
// cutting of long transcripts into pieces, one exchange per piece, and the
// joining of the results. Polishing never loses words: every failure falls
// back to the unpolished text, piece by piece.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace sorvel {

/// "en" when ASCII letters outnumber Cyrillic (U+0400..U+04FF) characters, else "ru".
std::string detect_lang(std::string_view text);

/// Cuts an already trimmed text into trimmed, non-empty pieces of at most 180
/// characters, at a sentence end or white space past the window's middle.
std::vector<std::string> cut_transcript(std::string_view trimmed);

/// Cleans one piece through the polishing service (SORVEL_POLISH_URL or the
/// built-in endpoint); answers the trimmed reply or the error text, and logs either.
Result<std::string> polish_chunk(std::string_view piece, const std::string& lang,
                                 const std::vector<std::string>& dictionary);

/// The text to insert: the polished transcript, or the transcript as received
/// where polishing failed. Never fails.
std::string polish_transcript(const std::string& transcript, const std::string& lang,
                              const std::vector<std::string>& dictionary);

}  // namespace sorvel
