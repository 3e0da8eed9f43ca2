#pragma once
// The speech recognition client: one recording, as a WAV file, posted to the
// recognition service in a single request.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

/// Where a recording is written before it is sent: the system's temporary
/// directory, "sorvel-<unix nanoseconds>-<pid>.wav".
std::filesystem::path working_wav_path();

/// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_for_log(std::string_view text);

/// Sends the recording to SORVEL_ASR_URL (or the built-in endpoint) and
/// answers the trimmed transcript, possibly empty, or the error text. Keeps
/// "last.wav" and removes its working file once the file was written.
/// `service_unreachable`, when given, tells whether the failure is the
/// companion service on loopback not running.
Result<std::string> transcribe_audio(std::vector<float> samples, std::uint32_t sample_rate,
                                     bool* service_unreachable = nullptr);
/// The same for a WAV file already written (a kept recording sent again).
Result<std::string> transcribe_wav(const std::filesystem::path& wav, bool* service_unreachable = nullptr);

/// The recognition endpoint: $SORVEL_ASR_URL, or the built-in service's.
std::string recognition_endpoint();
/// Logs what `endpoint` recognised (the words in the log file only); `how`
/// says how it was asked, when not the one-shot way.
void log_recognised(const std::string& endpoint, const std::string& text, std::string_view how);
/// Keeps a recording that was not sent whole as "last.wav" all the same.
void keep_last_recording(std::span<const float> samples, std::uint32_t sample_rate);

/// The languages the recognition service recognises, as it says on /health
/// beside its endpoint ($SORVEL_ASR_URL): `{"languages": ["en"]}`, an empty
/// list where the service detects the language itself. An error when the
/// service cannot be reached or does not say.
Result<nlohmann::json> recognition_languages();

}  // namespace sorvel
