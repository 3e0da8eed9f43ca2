/*
 * Tidies recognised text by fixed rules. The text is decoded to code points and cut into word, gap
 * and punctuation tokens; a series of passes then edits that list in place, and the result is
 * joined back to UTF-8. Dictionary words go in first and are marked locked, which the capital
 * rules respect. Spacing is repaired before sentences are capitalized, because a sentence end is
 * recognised by the gap after its mark. A separate parser checks the JSON request and its size
 * limits before the polishing is asked for.
 */
#include "polish.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_body.h"
#include "util/utf8.h"

namespace sorvel::server {

namespace {

// ---- character classes and case mapping (Latin, Greek, Cyrillic) ----

// Cyrillic supplement ranges where an even code point is the capital of the next one.
bool is_paired_cyrillic(char32_t c) {
    // The range 0x4C0 to 0x4CF is left out because the even and odd rule fails there: 0x4C1, for
    // one, is a capital with an odd code point.
    return (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F);
}

// Maps one code point to one code point; whatever no range covers comes back unchanged. Where
// capitals are even, c | 1 gives the small letter; where they are odd, it is the next code point,
// as 0x139 to 0x13A. Keep to_upper in step when changing a range.
char32_t to_lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0x80) return c;
    // 0xD7 is the multiplication sign, which sits among the capitals; its counterpart in to_upper
    // is the division sign 0xF7.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    // These capitals lie 80 below their small letters, not 32: Ё is 0x401 and ё is 0x451.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (is_paired_cyrillic(c)) return c | 1;
    return c;
}

char32_t to_upper(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c == 0xFF) return 0x178;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return c & ~char32_t{1};
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    // Final sigma, 0x3C2, is left as it is, since the code point 32 below it is unassigned.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    if (is_paired_cyrillic(c)) return c & ~char32_t{1};
    return c;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Punctuation and symbol blocks: never part of a word.
bool is_symbol(char32_t c) {
    // In ASCII everything but letters and digits is a symbol, apostrophe and hyphen included;
    // tokenize lets those two back in between word characters.
    if (c < 0x80) return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c));
    return (c >= 0x80 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF0F) ||
           (c >= 0x1F000 && c <= 0x1FAFF);
}

// Whatever is neither white space nor in the symbol blocks counts as part of a word, so scripts
// without case mapping here still form words.
bool is_word_char(char32_t c) { return !utf8::is_white_space(c) && !is_symbol(c); }
bool is_letter(char32_t c) { return is_word_char(c) && !is_digit(c); }
// Rests on to_lower, so a capital outside its ranges is not recognised as one.
bool is_upper(char32_t c) { return to_lower(c) != c; }
bool is_joiner(char32_t c) { return c == '\'' || c == U'\u2019' || c == '-'; }
bool is_line_break(char32_t c) { return c == '\n' || c == U'\u2028' || c == U'\u2029'; }

std::u32string lowered(std::u32string_view s) {
    std::u32string out(s);
    for (auto& c : out) c = to_lower(c);
    return out;
}

bool has_letter(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_letter); }

// ---- tokens ----

enum class Kind { word, space, line, punct };

struct Token {
    Kind kind;
    std::u32string text;
    bool locked = false;  // spelled by the dictionary: no case changes afterwards
};

// These three helpers answer false for an index past the end, which lets the passes look ahead
// without a bounds check of their own.
bool is_word(const std::vector<Token>& t, std::size_t i) { return i < t.size() && t[i].kind == Kind::word; }
bool is_gap(const std::vector<Token>& t, std::size_t i) {
    return i < t.size() && (t[i].kind == Kind::space || t[i].kind == Kind::line);
}
bool is_punct(const std::vector<Token>& t, std::size_t i, std::u32string_view set) {
    return i < t.size() && t[i].kind == Kind::punct && set.find(t[i].text[0]) != std::u32string_view::npos;
}

// White-space runs collapse to one space, or one line break when they hold one.
std::vector<Token> tokenize(const std::u32string& s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = s[i];
        if (utf8::is_white_space(c)) {
            bool line = false;
            while (i < s.size() && utf8::is_white_space(s[i])) line |= is_line_break(s[i++]);
            tokens.push_back({line ? Kind::line : Kind::space, line ? U"\n" : U" "});
        } else if (is_word_char(c)) {
            std::size_t start = i++;
            // A joiner belongs to the word only when a word character follows: "don't" and
            // "well-known" stay whole, while the hyphen of "end- " becomes punctuation. In "a--b"
            // the first hyphen is followed by another one, so the word ends at a.
            while (i < s.size() && (is_word_char(s[i]) ||
                                    (is_joiner(s[i]) && i + 1 < s.size() && is_word_char(s[i + 1]))))
                ++i;
            tokens.push_back({Kind::word, s.substr(start, i - start)});
        } else {
            // One token per mark, so "..." makes three; the later passes look at just the first
            // character of a punctuation token.
            tokens.push_back({Kind::punct, std::u32string(1, c)});
            ++i;
        }
    }
    // Gaps at both ends are dropped, so a list that is not empty starts and ends with a word or a
    // mark. end_with_punctuation relies on this when it looks at the last token.
    while (!tokens.empty() && tokens.back().kind != Kind::word && tokens.back().kind != Kind::punct)
        tokens.pop_back();
    std::size_t lead = 0;
    while (lead < tokens.size() && is_gap(tokens, lead)) ++lead;
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(lead));
    return tokens;
}

std::string join(const std::vector<Token>& tokens) {
    std::u32string out;
    for (const auto& t : tokens) out += t.text;
    return utf8::encode(out);
}

// ---- dictionary ----

struct Entry {
    std::vector<std::u32string> words;  // as spelled in the dictionary
    std::u32string key;                 // lower case, words joined by one space
    std::u32string key_solid;           // lower case, no spaces
    // How many edits a recognised phrase may be away from this entry and still be replaced by it.
    std::size_t max_distance;
};

std::size_t allowed_distance(std::size_t letters) {
    // Short words must match exactly, since one edit easily turns them into another word. Four to
    // seven characters allow one edit, eight or more allow two; spaces are not counted, so
    // "Sorvel" allows one.
    if (letters < 4) return 0;
    return letters < 8 ? 1 : 2;
}

std::vector<Entry> prepare_dictionary(const std::vector<std::string>& dictionary) {
    std::vector<Entry> entries;
    for (const auto& raw : dictionary) {
        std::u32string text = utf8::decode(utf8::trim(raw));
        Entry entry;
        for (const auto& t : tokenize(text)) {
            // Clearing the words makes the check below drop the whole entry: "C++" gives a word
            // and then a mark, and is skipped.
            if (t.kind == Kind::word) entry.words.push_back(t.text);
            else if (t.kind == Kind::punct) { entry.words.clear(); break; }  // only plain words and phrases
        }
        // Four words is also the longest span apply_dictionary tries, so both numbers must change
        // together.
        if (entry.words.empty() || entry.words.size() > 4) continue;
        for (const auto& w : entry.words) {
            if (!entry.key.empty()) entry.key += U' ';
            entry.key += lowered(w);
            entry.key_solid += lowered(w);
        }
        entry.max_distance = allowed_distance(entry.key_solid.size());
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Levenshtein distance, or limit + 1 when it exceeds `limit`.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b, std::size_t limit) {
    // The distance is at least the difference in length, so a pair too far apart is settled
    // without filling the table.
    std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (diff > limit) return limit + 1;
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        std::size_t row_min = cur[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a character, adding one, or replacing one. Two swapped
            // neighbours cost two edits: "sorvle" against "sorvel" gives 2, over the limit of 1
            // for six letters.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            row_min = std::min(row_min, cur[j]);
        }
        // The smallest value of a row never falls in later rows, so the final distance must exceed
        // the limit too.
        if (row_min > limit) return limit + 1;
        // After the swap prev is the row just finished, which is why the result is read from prev;
        // with an empty a it is still the starting row.
        std::swap(prev, cur);
    }
    return std::min(prev[b.size()], limit + 1);
}

// Indices of `count` words starting at token `i`, each pair separated by exactly one space.
std::optional<std::vector<std::size_t>> word_run(const std::vector<Token>& t, std::size_t i, std::size_t count) {
    std::vector<std::size_t> run;
    for (std::size_t k = 0; k < count; ++k) {
        // Words and single gaps alternate, so word k sits at i + 2k. A line break or a mark in
        // between ends the attempt, as does a locked word, so replaced text is not matched again.
        std::size_t at = i + 2 * k;
        if (!is_word(t, at) || t[at].locked) return std::nullopt;
        if (k > 0 && t[at - 1].kind != Kind::space) return std::nullopt;
        run.push_back(at);
    }
    return run;
}

void apply_dictionary(std::vector<Token>& tokens, const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!is_word(tokens, i)) continue;
        const Entry* best = nullptr;
        std::size_t best_distance = 0, best_span = 0;
        // Tries the longest span first and stops at the first length with a match, so a four-word
        // phrase wins over a one-word entry even if the latter is closer.
        for (std::size_t count = 4; count >= 1 && !best; --count) {
            auto run = word_run(tokens, i, count);
            if (!run) continue;
            std::u32string key, solid;
            for (std::size_t at : *run) {
                if (!key.empty()) key += U' ';
                key += lowered(tokens[at].text);
                solid += lowered(tokens[at].text);
            }
            for (const auto& entry : entries) {
                std::size_t distance = entry.max_distance + 1;
                if (entry.words.size() == count) {
                    distance = edit_distance(key, entry.key, entry.max_distance);
                    // A span without letters must match exactly; otherwise "2024" would turn into
                    // a dictionary entry "2025", one edit away.
                    if (distance > 0 && !has_letter(key)) distance = entry.max_distance + 1;
                } else if (entry.words.size() + 1 == count && entry.key_solid.size() >= 5 && solid == entry.key_solid) {
                    // The five-character minimum spares short entries: "in to" is not fused into
                    // "into", which has four.
                    distance = 0;  // "git hub" for "GitHub": words the recogniser split apart
                }
                // The strict comparison keeps the earlier dictionary entry when two are equally
                // close.
                if (distance <= entry.max_distance && (!best || distance < best_distance)) {
                    best = &entry;
                    best_distance = distance;
                    // Counts tokens, not words: for two words the run ends at i + 2 and the span
                    // is 3, the gap included.
                    best_span = run->back() - i + 1;
                }
            }
        }
        if (!best) continue;
        std::vector<Token> replacement;
        for (const auto& w : best->words) {
            if (!replacement.empty()) replacement.push_back({Kind::space, U" "});
            replacement.push_back({Kind::word, w, true});
        }
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                     tokens.begin() + static_cast<std::ptrdiff_t>(i + best_span));
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(), replacement.end());
        // Moves to the last inserted token, so that the loop goes on behind the replacement. The
        // list is never empty, as entries without words were dropped.
        i += replacement.size() - 1;
    }
}

// ---- language rules ----

// English first person: "i", "i'm", "i've", "i'll", "i'd" take a capital I.
void capitalize_english_i(std::vector<Token>& tokens) {
    for (auto& t : tokens) {
        if (t.kind != Kind::word || t.locked || t.text.empty() || t.text[0] != U'i') continue;
        // The tokenizer keeps the apostrophe inside the word, so "i'm" arrives as one token with
        // the rest "'m". For "it" the rest is "t", which matches nothing.
        std::u32string rest = lowered(std::u32string_view(t.text).substr(1));
        if (rest.empty() || rest == U"'m" || rest == U"'ve" || rest == U"'ll" || rest == U"'d" ||
            rest == U"\u2019m" || rest == U"\u2019ve" || rest == U"\u2019ll" || rest == U"\u2019d")
            t.text[0] = U'I';
    }
}

// Russian: a comma before the contrasting conjunctions а, но, однако, зато inside a sentence.
void russian_commas(std::vector<Token>& tokens) {
    static const std::u32string conjunctions[] = {U"а", U"но", U"однако", U"зато"};
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        // Needs word, space, conjunction in a row. In "да, но" the token two back is already a
        // comma, so no second one is added; a line break before the conjunction also rules it out.
        if (!is_word(tokens, i) || tokens[i - 1].kind != Kind::space || !is_word(tokens, i - 2)) continue;
        std::u32string word = lowered(tokens[i].text);
        if (std::find(std::begin(conjunctions), std::end(conjunctions), word) == std::end(conjunctions)) continue;
        // Goes in front of the space, which then separates the comma from the conjunction.
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i - 1), Token{Kind::punct, U","});
        ++i;
    }
}

// ---- punctuation spacing, capitals, final mark ----

constexpr std::u32string_view closing = U",.!?;:\u2026)]}\u00BB%";
constexpr std::u32string_view opening = U"([{\u00AB";
// The full stop is missing here because fix_spacing treats it separately: it also occurs inside
// names such as "example.com".
constexpr std::u32string_view spaced_after = U",;:!?\u2026)]}\u00BB";
constexpr std::u32string_view sentence_end = U".!?\u2026";
constexpr std::u32string_view weak_end = U",;:";
constexpr std::u32string_view closing_quote = U")]}\u00BB\"'\u201D\u2019";

void fix_spacing(std::vector<Token>& tokens) {
    // Tokens are moved into a new list, so what came before must be read from out; the entries of
    // tokens before i have been moved from. Looking ahead in tokens is still valid.
    std::vector<Token> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token& t = tokens[i];
        // Drops the space before a closing mark and after an opening one. Line breaks are another
        // kind and stay.
        if (t.kind == Kind::space && (is_punct(tokens, i + 1, closing) || (!out.empty() && is_punct(out, out.size() - 1, opening))))
            continue;
        out.push_back(std::move(t));
        // Space is added only before a letter, which leaves "3,5" and "10:30" whole.
        bool next_is_letter_word = is_word(tokens, i + 1) && is_letter(tokens[i + 1].text[0]);
        if (!next_is_letter_word || out.back().kind != Kind::punct) continue;
        char32_t mark = out.back().text[0];
        // "end.Next" is split after the full stop, "example.com" is not, because its next word
        // starts with a small letter.
        bool after_full_stop = mark == U'.' && is_upper(tokens[i + 1].text[0]);
        if (spaced_after.find(mark) != std::u32string_view::npos || after_full_stop)
            out.push_back({Kind::space, U" "});
    }
    tokens = std::move(out);
}

void capitalize_sentences(std::vector<Token>& tokens) {
    bool at_start = true;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Token& t = tokens[i];
        if (t.kind == Kind::word) {
            // A locked word keeps its spelling, so a sentence may start with "iPhone". It still
            // uses up the sentence start, as does a number, and the word after it stays small.
            if (at_start && !t.locked) t.text[0] = to_upper(t.text[0]);
            at_start = false;
        } else if (t.kind == Kind::line) {
            at_start = true;
        } else if (t.kind == Kind::punct && sentence_end.find(t.text[0]) != std::u32string_view::npos) {
            // "т.е." and initials: a full stop after a single letter ends no sentence.
            bool abbreviation = t.text[0] == U'.' && i > 0 && is_word(tokens, i - 1) && tokens[i - 1].text.size() == 1;
            // The mark must stand before a gap or the end, so the stop inside "example.com" starts
            // no sentence. In "..." the last stop counts, since the token before it is not a word.
            if ((i + 1 == tokens.size() || is_gap(tokens, i + 1)) && !abbreviation) at_start = true;
        }
    }
}

void end_with_punctuation(std::vector<Token>& tokens) {
    if (tokens.empty()) return;
    std::size_t last = tokens.size() - 1;
    if (is_punct(tokens, last, weak_end)) {
        // A dangling comma, semicolon or colon is replaced, not followed, by the stop: "hello,"
        // becomes "hello.".
        tokens[last].text = U".";
        return;
    }
    std::size_t core = last;  // skip closing brackets and quotes: "(like this)." 
    while (core > 0 && is_punct(tokens, core, closing_quote)) --core;
    // The stop is added only when a word lies under the closing marks: "(like this)" gains one,
    // "(really?)" does not.
    if (is_word(tokens, core)) tokens.push_back({Kind::punct, U"."});
}

}  // namespace

std::string polish_text(std::string_view text, Lang lang, const std::vector<std::string>& dictionary) {
    std::vector<Token> tokens = tokenize(utf8::decode(text));
    apply_dictionary(tokens, prepare_dictionary(dictionary));
    if (lang == Lang::en) capitalize_english_i(tokens);
    if (lang == Lang::ru) russian_commas(tokens);
    fix_spacing(tokens);
    // Needs the gaps fix_spacing adds: "hello!world" first gets its space, and only then is the
    // second word seen as a sentence start, giving "Hello! World.".
    capitalize_sentences(tokens);
    end_with_punctuation(tokens);
    return join(tokens);
}

Result<PolishRequest> parse_polish_request(std::string_view body) {
    auto parsed = parse_json_body(body);
    if (!parsed) return err(parsed.error());
    const nlohmann::json& json = *parsed;
    if (!json.is_object()) return err("request body must be a JSON object");
    PolishRequest request;

    auto text = json.find("text");
    if (text == json.end() || !text->is_string()) return err("\"text\" must be a string");
    request.text = text->get<std::string>();
    // Counted in characters, not bytes, so Cyrillic text, at two bytes a letter, gets the same
    // allowance as English.
    if (utf8::length(request.text) > polish_max_text_chars)
        return err("\"text\" is longer than " + std::to_string(polish_max_text_chars) + " characters");

    auto lang = json.find("lang");
    if (lang == json.end() || !lang->is_string() || (*lang != "en" && *lang != "ru"))
        return err("\"lang\" must be \"en\" or \"ru\"");
    request.lang = *lang == "ru" ? Lang::ru : Lang::en;

    auto dictionary = json.find("dictionary");
    // A missing dictionary and a null one both mean no entries.
    if (dictionary != json.end() && !dictionary->is_null()) {
        if (!dictionary->is_array()) return err("\"dictionary\" must be an array of strings");
        if (dictionary->size() > polish_max_dictionary_entries)
            return err("\"dictionary\" has more than " + std::to_string(polish_max_dictionary_entries) + " entries");
        for (const auto& entry : *dictionary) {
            if (!entry.is_string()) return err("\"dictionary\" must be an array of strings");
            // get_ref throws on another type, so the string check has to come first. It yields a
            // reference, and the word is copied only once its length has passed.
            const auto& word = entry.get_ref<const std::string&>();
            if (utf8::length(word) > polish_max_entry_chars)
                return err("a \"dictionary\" entry is longer than " + std::to_string(polish_max_entry_chars) + " characters");
            request.dictionary.push_back(word);
        }
    }
    return request;
}

}  // namespace sorvel::server
