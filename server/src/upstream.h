#pragma once
// A recogniser elsewhere: an OpenAI-compatible transcription endpoint
// (POST .../v1/audio/transcriptions, multipart) such as whisper.cpp's server,
// a faster-whisper server or a hosted API. The key is sent as a bearer token
// and never written anywhere.
#include <chrono>
#include <string>
#include <string_view>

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

/// Sends `wav` as the form's `file` with `model`, `language` (when set) and
/// `response_format=json`; answers the reply's `text`, or why there is none
/// ("upstream recogniser: HTTP 401", "... timed out", "... no text in the reply").
Result<std::string> upstream_transcribe(const UpstreamAsr& upstream, std::string_view wav);

}  // namespace sorvel::server
