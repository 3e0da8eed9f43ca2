#pragma once
// Transcript clean-up for the polishing endpoint: white space, spacing around
// punctuation, sentence capitals, final punctuation, English "I", Russian
// commas before contrasting conjunctions, and the user's dictionary spellings.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace sorvel::server {

enum class Lang { en, ru };

struct PolishRequest {
    std::vector<std::string> dictionary;
    Lang lang = Lang::en;
    std::string text;
};

inline constexpr std::size_t polish_max_text_chars = 10000;
inline constexpr std::size_t polish_max_dictionary_entries = 1000;
inline constexpr std::size_t polish_max_entry_chars = 100;

/// Reads {"dictionary": [...], "lang": "en"|"ru", "text": "..."}; the error names the faulty member.
Result<PolishRequest> parse_polish_request(std::string_view body);
/// The cleaned text; never fails. Dictionary words are matched case-insensitively with a
/// small edit distance (none under 4 letters, 1 up to 7, 2 from 8) and written as in the dictionary.
std::string polish_text(std::string_view text, Lang lang, const std::vector<std::string>& dictionary);

}  // namespace sorvel::server
