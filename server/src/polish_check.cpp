/*
 * Decides whether a model's answer may replace the user's text, by running cheap checks first and
 * the word comparison last; the first check to fail names the refusal. Both texts are trimmed
 * before they are measured, so outer white space never counts. The last check turns each text into
 * case-folded words and measures how many survive in the same order, which lets punctuation and
 * capitals change freely while limiting lost, added or moved words. No state is kept between
 * calls.
 */
#include "polish_check.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

#include "util/utf8.h"

namespace sorvel::server {

namespace {

std::size_t line_count(std::string_view text) { return 1 + std::count(text.begin(), text.end(), '\n'); }

bool is_latin_letter(char32_t c) {
    // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the Latin-1
    // letters.
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}
bool is_cyrillic_letter(char32_t c) { return c >= 0x400 && c <= 0x4FF; }

/// Lower case for the letters dictation meets (ASCII, Latin-1, Cyrillic).
char32_t fold(char32_t c) {
    // Ё (0x401) goes up by 80 to 0x451, which the return below then turns into е, so both cases of
    // ё meet there.
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x410 && c <= 0x42F)) c += 32;
    else if (c >= 0x400 && c <= 0x40F) c += 80;
    return c == 0x451 ? 0x435 : c;  // ё is written е as often as not
}

bool is_word_char(char32_t c) {
    return is_latin_letter(c) || is_cyrillic_letter(c) || (c >= U'0' && c <= U'9') || c == U'\'' || c == 0x2019;
}

std::vector<std::u32string> words_of(std::string_view text) {
    std::vector<std::u32string> words;
    std::u32string word;
    for (char32_t c : utf8::decode(text)) {
        if (is_word_char(c)) {
            // Dropped without ending the word, so "don't" matches with either apostrophe and also
            // equals "dont".
            if (c != U'\'' && c != 0x2019) word.push_back(fold(c));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

/// The longest run of `a`'s words found in `b` in the same order.
std::size_t common_in_order(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b) {
    // Two rows of the longest common subsequence table; column 0 stays 0 in both, and old values
    // left by the swap are overwritten before they are read.
    std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (const auto& word : a) {
        for (std::size_t j = 0; j < b.size(); ++j)
            next[j + 1] = word == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
        std::swap(row, next);
    }
    return row[b.size()];
}

enum class Script { none, latin, cyrillic };

Script main_script(std::string_view text) {
    std::size_t latin = 0, cyrillic = 0;
    for (char32_t c : utf8::decode(text)) {
        latin += is_latin_letter(c);
        cyrillic += is_cyrillic_letter(c);
    }
    if (latin == 0 && cyrillic == 0) return Script::none;
    return latin >= cyrillic ? Script::latin : Script::cyrillic;
}

bool has_markup(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if (text[i] == '<' && (std::isalpha(next) || next == '/' || next == '!')) return true;
    }
    if (text.find("**") != std::string_view::npos || text.find("```") != std::string_view::npos ||
        text.find("](") != std::string_view::npos || text.find("__") != std::string_view::npos)
        return true;
    // A heading or a list item at the start of a line.
    for (std::size_t at = 0; at < text.size();) {
        // Without a further newline the count is huge, and substr cuts it to the end of the text.
        const std::string_view line = text.substr(at, text.find('\n', at) - at);
        if (line.starts_with("# ") || line.starts_with("## ") || line.starts_with("- ") || line.starts_with("* ") ||
            line.starts_with("> "))
            return true;
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

bool has_control(std::string_view text) {
    for (char32_t c : utf8::decode(text))
        if ((c < 0x20 && c != U'\n' && c != U'\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F) ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            return true;
    return false;
}

}  // namespace

Result<std::string> check_polish_answer(std::string_view input, std::string_view answer) {
    const std::string trimmed = utf8::trim(answer);
    const std::string source = utf8::trim(input);
    if (trimmed.empty()) return err("empty");
    if (!utf8::is_valid(trimmed) || has_control(trimmed)) return err("control characters");
    if (has_markup(trimmed) && !has_markup(source)) return err("markup");
    const std::size_t in = utf8::length(source), out = utf8::length(trimmed);
    // For 100 characters the limit is 170, for 10 it is 35: the constant gives short texts room.
    if (out > in + in / 2 + 20) return err("too long");
    if (line_count(trimmed) > line_count(source)) return err("more lines");
    const Script script = main_script(source);
    if (script != Script::none && main_script(trimmed) != script) return err("another script");

    const auto before = words_of(source);
    const auto after = words_of(trimmed);
    const std::size_t kept = common_in_order(before, after);
    // Ten words allow 2 changes; four words would give 0, so the floor of 1 applies.
    const std::size_t allowed = std::max<std::size_t>(1, before.size() / 5);
    // A replaced word counts as both lost and added: with 2 of 10 replaced, kept is 8 and both
    // sides just pass. The subtraction cannot wrap, since kept never exceeds after.size().
    if (kept + allowed < before.size() || after.size() - kept > allowed) return err("words changed");
    return trimmed;
}

}  // namespace sorvel::server
