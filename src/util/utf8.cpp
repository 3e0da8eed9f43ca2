/*
 * Strict decoding goes through next(), which advances at least one byte whatever it finds, so the
 * loops over it end on any input. It only ever clears `ok`: is_valid() stops there, while decode()
 * ignores the flag and keeps the U+FFFD. trim() and sanitize() decode and encode again through
 * append().
 */
#include "util/utf8.h"

namespace sorvel::utf8 {

namespace {
// Decodes one code point at `i`; answers the code point and advances `i`.
// Answers U+FFFD and advances one byte on ill-formed input, setting `ok` false.
char32_t next(std::string_view s, std::size_t& i, bool& ok) {
    // Plain char may be signed, and a byte such as 0xE2 would then be negative and pass the ASCII
    // test below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; min = 0x10000; }
    else { ok = false; ++i; return 0xFFFD; }
    // The sequence's last byte sits at i + extra. Since a failure skips one byte only, a text
    // ending in E2 82 yields two U+FFFD, one for each byte.
    if (i + extra >= s.size()) { ok = false; ++i; return 0xFFFD; }
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) { ok = false; ++i; return 0xFFFD; }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` is the smallest value that needs this length: C0 AF gives 0x2F, below 0x80, so it is
    // refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ok = false; ++i; return 0xFFFD; }
    i += extra + 1;
    return cp;
}
}  // namespace

bool is_valid(std::string_view text) {
    bool ok = true;
    for (std::size_t i = 0; i < text.size() && ok;) next(text, i, ok);
    return ok;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    bool ok = true;
    for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i, ok));
    return out;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append(out, c);
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that are not continuation bytes, without validating. On ill-formed text
    // this can differ from decode(): a lone 0x80 counts as 0 but decodes to one U+FFFD.
    for (unsigned char b : text)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

std::string trim(std::string_view text) {
    std::u32string cps = decode(text);
    std::size_t begin = 0, end = cps.size();
    while (begin < end && is_white_space(cps[begin])) ++begin;
    while (end > begin && is_white_space(cps[end - 1])) --end;
    // For text that is all white space begin equals end, which gives an empty string. Ill-formed
    // bytes come back as U+FFFD, because the result is encoded anew.
    return encode(std::u32string_view(cps).substr(begin, end - begin));
}

std::string sanitize(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    return encode(decode(text));
}

}  // namespace sorvel::utf8
