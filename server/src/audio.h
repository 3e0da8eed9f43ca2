#pragma once
// Turns decoded WAV audio into what the recogniser wants: 16 kHz mono 16-bit.
#include <cstdint>
#include <vector>

#include "util/result.h"
#include "wav.h"

namespace sorvel::server {

inline constexpr std::uint32_t recognizer_rate = 16000;

/// Averages the channels of each frame into one mono sample in [-1, 1].
std::vector<float> mix_to_mono(const WavAudio& audio);
/// Resamples mono audio from `rate` to 16 kHz with libsoxr (high quality) and converts to 16-bit.
Result<std::vector<std::int16_t>> resample_to_16k(const std::vector<float>& mono, std::uint32_t rate);

}  // namespace sorvel::server
