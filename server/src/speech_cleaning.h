#pragma once
// Cleaning of recorded speech before decoding with WebRTC audio processing: a
// high-pass filter, noise suppression when asked for, then the silence before
// the first and after the last stretch of voice cut away.
#include <cstdint>
#include <vector>

#include "util/result.h"

namespace sorvel::server {

struct CleaningSettings {
    bool high_pass = true;
    /// Noise suppression strength, 0 (low) to 3 (very high); negative: none. Off by default: on
    /// the test recordings even the lowest strength cost words on clean speech and won none back
    /// in white noise (docs/performance.md).
    int suppression = -1;
    /// The clip goes through the suppressor once before the pass that is kept, so that its noise
    /// estimate holds from the first frame on instead of being learnt during the first words.
    bool settle_first = true;
    /// Cut what lies before the first and after the last voiced stretch.
    bool trim = true;
    /// Audio kept on each side of the voiced part when trimming.
    int trim_margin_ms = 300;
    /// Consecutive voiced 10 ms frames that count as voice (shorter clicks are not).
    int min_voiced_frames = 5;
};

/// 16 kHz mono samples cleaned as `settings` say; the same length unless trimmed, empty when
/// trimming finds no voice. Fails only when the audio processor cannot be set up.
Result<std::vector<std::int16_t>> clean_speech(const std::vector<std::int16_t>& samples,
                                               const CleaningSettings& settings);

}  // namespace sorvel::server
