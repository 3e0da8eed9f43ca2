#pragma once
// Engines elsewhere, behind the service's own endpoints: an OpenAI-compatible
// transcription endpoint (POST .../v1/audio/transcriptions, multipart) such as
// whisper.cpp's server, a faster-whisper server or a hosted API; and an
// OpenAI-compatible chat-completions endpoint (llama.cpp's server, Ollama, a
// hosted model) for polishing. A key is sent as a bearer token and never
// written anywhere.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "polish.h"
#include "util/result.h"

namespace sorvel::server {

struct UpstreamAsr {
    std::string url;          ///< the full endpoint; empty: no upstream
    std::string model = "whisper-1";
    std::string language;     ///< ISO code, or empty to let the upstream detect it
    std::string api_key;      ///< empty: no Authorization header
    std::chrono::seconds timeout{60};
    bool fallback_builtin = false;  ///< on any failure, decode with the built-in recogniser
};

struct UpstreamPolisher {
    std::string url;          ///< the full chat-completions endpoint; empty: rules only
    std::string model = "default";
    std::string api_key;
    std::chrono::seconds timeout{30};
};

/// The longest key file read.
inline constexpr std::size_t max_key_file_bytes = 4096;

/// The upstreams' key: the first line of `file` (without its line end and
/// trailing spaces) when one is named, else `environment` (the value of
/// SORVEL_UPSTREAM_API_KEY; nullptr when unset: no key). A named file must be
/// a regular file of at most max_key_file_bytes holding a key; a key may not
/// hold control characters (it goes into a request header). Errors name the
/// file or the variable.
Result<std::string> read_upstream_key(const std::string& file, const char* environment);

/// The most calls to each upstream at a time: a request beyond them is
/// answered as a failure at once (the fallback, or 502) instead of holding
/// one of the listener's threads, which /health shares.
inline constexpr int max_upstream_calls = 16;

/// Asked about once a second during a call: false when the client that asked
/// for it has gone, and the call stops ("... the client left").
using StillWanted = bool (*)();

/// Sends `wav` as the form's `file` with `model`, `language` (when set) and
/// `response_format=json`; answers the reply's `text`, or why there is none
/// ("upstream recogniser: HTTP 401", "... timed out", "... no text in the
/// reply", "... busy: 16 calls under way", "... the client left").
Result<std::string> upstream_transcribe(const UpstreamAsr& upstream, std::string_view wav,
                                        StillWanted still_wanted = nullptr);

/// The instruction given to a language model for `lang`: fix punctuation,
/// capitals and obvious recognition slips, keep the words, add nothing; the
/// dictionary's words spelled as given.
std::string polish_instruction(Lang lang, const std::vector<std::string>& dictionary);

/// Asks the chat-completions endpoint to polish `text`; answers the model's
/// text when it passes check_polish_answer, otherwise why not.
Result<std::string> upstream_polish(const UpstreamPolisher& upstream, std::string_view text, Lang lang,
                                    const std::vector<std::string>& dictionary, StillWanted still_wanted = nullptr);

}  // namespace sorvel::server
