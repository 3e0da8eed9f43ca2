/*
 * Sends a transcript to a cleaning service and puts the answers back together. polish_transcript
 * is the way in: a text that fits one window goes out whole, a longer one is cut by cut_transcript
 * and sent piece by piece in order through polish_chunk. A piece whose exchange reports an error
 * is joined in as it was, so one failure does not spoil the rest.
 */
#include "dictation/polish.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "build_config.h"
#include "dictation/endpoint.h"
#include "util/http.h"
#include "util/utf8.h"

namespace sorvel {

namespace {

// Both are counted in decoded characters, not bytes, so a cut cannot split a Cyrillic letter.
// Starting the search at 90 keeps every piece cut from a full window at more than half its length
// before trimming.
constexpr std::size_t window_chars = 180;
constexpr std::size_t search_from = 90;
constexpr std::chrono::seconds polish_timeout{45};

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\n'; }

std::string trimmed_piece(std::u32string_view chars, std::size_t from, std::size_t to) {
    return utf8::trim(utf8::encode(chars.substr(from, to - from)));
}

}  // namespace

std::string detect_lang(std::string_view text) {
    std::size_t cyrillic = 0, latin = 0;
    for (char32_t c : utf8::decode(text)) {
        if (c >= 0x0400 && c <= 0x04FF) ++cyrillic;
        else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) ++latin;
    }
    // A tie goes to "ru", so a text of digits alone (0 against 0) is announced as Russian.
    return latin > cyrillic ? "en" : "ru";
}

std::vector<std::string> cut_transcript(std::string_view trimmed) {
    const std::u32string chars = utf8::decode(trimmed);
    const std::size_t length = chars.size();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = std::min(length, start + window_chars);
        if (start + window_chars < length) {
            std::size_t cut = 0;  // 0: no cut found yet
            // For 200 characters with a full stop at index 120, cut becomes 121: the first piece
            // is 0 to 120 and the next window starts at 121. As a cut lies at least 91 past start,
            // the loop moves forward each time.
            for (std::size_t k = start + search_from; k < end; ++k) {
                if (is_sentence_end(chars[k])) {
                    if (k + 1 < end) cut = k + 1;
                    break;  // only the first sentence end counts
                }
            }
            if (cut == 0) {
                for (std::size_t k = start + search_from; k < end; ++k) {
                    if (utf8::is_white_space(chars[k])) {
                        cut = k + 1;
                        break;
                    }
                }
            }
            if (cut != 0) end = cut;  // otherwise a hard cut at the window's end
        }
        std::string piece = trimmed_piece(chars, start, end);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        start = end;
    }
    // An empty or blank input comes back as the single piece, so the result has at least one
    // element.
    if (pieces.empty()) pieces.emplace_back(trimmed);
    return pieces;
}

Result<std::string> polish_chunk(std::string_view piece, const std::string& lang,
                                 const std::vector<std::string>& dictionary) {
    const std::string text = utf8::trim(piece);
    // Blank text counts as success and costs no request.
    if (text.empty()) return std::string();

    auto fail = [](std::string error) -> Result<std::string> {
        log_event("polish skipped (" + error + ") \u2014 using raw chunk");
        return err(std::move(error));
    };

    nlohmann::ordered_json body;
    body["dictionary"] = dictionary;
    body["lang"] = lang;
    body["text"] = text;

    auto response = http::send_for_json(
        http::post_json(endpoint_from_env("SORVEL_POLISH_URL", build::default_polish_url), body, polish_timeout));
    if (!response) return fail(response.error());
    if (response->status >= 400) return fail("HTTP status " + std::to_string(response->status));

    Result<nlohmann::json>& reply = response->json;
    if (!reply) return fail(reply.error());
    if (!reply->is_object() || !reply->contains("text") || !(*reply)["text"].is_string()) return fail("no text");
    std::string cleaned = utf8::trim((*reply)["text"].get<std::string>());
    // An empty answer is treated as a failure, so the caller keeps the raw words instead of losing
    // them.
    if (cleaned.empty()) return fail("empty reply");

    log_event("polish ok [" + lang + "]: " + std::to_string(utf8::length(text)) + " \u2192 " +
              std::to_string(utf8::length(cleaned)) + " chars");
    return cleaned;
}

std::string polish_transcript(const std::string& transcript, const std::string& lang,
                              const std::vector<std::string>& dictionary) {
    const std::string trimmed = utf8::trim(transcript);
    // The fallback for a blank or short text is the transcript as received, outer white space
    // included; the trimmed copy is only for sending.
    if (trimmed.empty()) return transcript;

    if (utf8::length(trimmed) <= window_chars) {
        auto cleaned = polish_chunk(trimmed, lang, dictionary);
        return cleaned ? cleaned.value() : transcript;
    }

    std::string joined;
    for (const std::string& piece : cut_transcript(trimmed)) {
        auto cleaned = polish_chunk(piece, lang, dictionary);
        const std::string& part = cleaned ? cleaned.value() : piece;
        // Pieces were trimmed when cut, so the space between them has to be put back, unless one
        // side already has it.
        if (!joined.empty() && joined.back() != ' ' && !(!part.empty() && part.front() == ' ')) joined += ' ';
        joined += part;
    }
    return joined.empty() ? transcript : joined;
}

}  // namespace sorvel
