#pragma once
// RIFF/WAVE reading for the recognition endpoint: 16-bit PCM, one or two
// channels, 8 to 192 kHz. Chunks other than "fmt " and "data" are skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace sorvel::server {

struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<std::int16_t> samples;  // interleaved frames
};

/// The format of a WAV file and where its samples are, found without copying them.
struct WavLayout {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string_view data;  // the data chunk's bytes

    std::size_t frames() const { return data.size() / (2u * channels); }
    double seconds() const { return static_cast<double>(frames()) / sample_rate; }
};

/// Checks a complete WAV file; the error text says what is wrong with it.
Result<WavLayout> read_wav_layout(std::string_view bytes);
/// Parses a complete WAV file; the error text says what is wrong with it.
Result<WavAudio> parse_wav(std::string_view bytes);

}  // namespace sorvel::server
