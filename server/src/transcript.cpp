/*
 * Turns a recogniser's raw answer into one line of plain text, or an error if it is too long for
 * the audio. The text is decoded to code points, filtered in a single pass, measured against a
 * bound that grows with the duration, and encoded again.
 */
#include "transcript.h"

#include <cmath>
#include <cstdio>

#include "util/utf8.h"

namespace sorvel::server {

namespace {

constexpr std::size_t k_bound_base = 200;
constexpr double k_bound_per_second = 40;

// These are dropped without leaving a gap, unlike the characters of is_control, which separate
// words.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

/// Index just past the escape sequence that starts at `i` (an ESC): CSI
/// (ESC [ ... final byte), OSC (ESC ] ... BEL or ESC \), else ESC and one
/// character.
std::size_t skip_escape(const std::u32string& s, std::size_t i) {
    const std::size_t n = s.size();
    if (i + 1 >= n) return n;
    if (s[i + 1] == U'[') {
        // For ESC [ 3 1 m the scan passes '3' and '1', stops at 'm' and returns i + 5. With no
        // final byte the rest of the text is skipped.
        std::size_t j = i + 2;
        while (j < n && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        return j < n ? j + 1 : n;
    }
    if (s[i + 1] == U']') {
        for (std::size_t j = i + 2; j < n; ++j) {
            if (s[j] == 0x07) return j + 1;
            if (s[j] == 0x1B && j + 1 < n && s[j + 1] == U'\\') return j + 2;
        }
        return n;
    }
    return i + 2;
}

}  // namespace

std::size_t transcript_bound(double audio_seconds) {
    // NaN, infinite and negative durations count as 0, leaving the base of 200. For 2.5 s the
    // bound is 200 + 100 = 300.
    const double seconds = std::isfinite(audio_seconds) && audio_seconds > 0 ? audio_seconds : 0;
    return k_bound_base + static_cast<std::size_t>(std::ceil(seconds * k_bound_per_second));
}

Result<std::string> clean_transcript(std::string_view text, double audio_seconds) {
    const std::u32string in = utf8::decode(utf8::sanitize(text));
    const std::size_t bound = transcript_bound(audio_seconds);
    std::u32string out;
    out.reserve(std::min(in.size(), bound + 1));
    bool space = false;  // a space is owed before the next character
    for (std::size_t i = 0; i < in.size();) {
        const char32_t c = in[i];
        if (c == 0x1B) {
            i = skip_escape(in, i);
            space = true;
            continue;
        }
        ++i;
        if (is_bidi_control(c)) continue;
        if (is_control(c) || utf8::is_white_space(c)) {
            space = true;
            continue;
        }
        // Paying the space only before a visible character collapses runs and trims both ends:
        // nothing is owed at the start, and a trailing debt is never paid.
        if (space && !out.empty()) out.push_back(U' ');
        space = false;
        out.push_back(c);
    }
    // Counts code points after cleaning, not bytes, so removed sequences do not count against the
    // answer.
    if (out.size() > bound) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", audio_seconds);
        return err("answered " + std::to_string(out.size()) + " characters for " + seconds +
                   " s of audio");
    }
    return utf8::encode(out);
}

}  // namespace sorvel::server
