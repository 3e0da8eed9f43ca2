#pragma once
// The WAV form of a recording: 16-bit PCM mono with the canonical 44-byte
// header, and the copy of the latest one kept as "last.wav" beside the log.
#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.h"

namespace sorvel {

/// A sample as 16-bit PCM: clamped to [-1, 1], × 32767, rounded half away
/// from zero (0.5 → 16384, -1 → -32767); NaN becomes 0.
std::int16_t f32_to_pcm16(float x);

/// Writes `samples` to `path` as a mono 16-bit WAV at `sample_rate`, replacing
/// the file. Errors: "create wav failed: <os text>", "wav too large" (the empty
/// file stays), or the operating system's text of a failed write.
Status write_wav_mono_f32(const std::filesystem::path& path, std::span<const float> samples,
                          std::uint32_t sample_rate);

/// Copies a freshly written WAV to "last.wav" in the state folder (beside the
/// log, mode 0600) and logs "saved last wav: <path>" or "failed to save last
/// wav: <os text>". Does nothing when the state folder is unknown. Never fails.
void save_last_wav(const std::filesystem::path& wav_path);

}  // namespace sorvel
