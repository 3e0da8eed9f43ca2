#pragma once
// The recording buffer with its pre-roll, shared by the audio callback and the
// recording commands behind the capture lock, and the per-block processing
// that feeds it.
#include <cstdint>
#include <span>
#include <vector>

#include "util/mutex.h"

namespace sorvel {

struct CaptureState {
    std::vector<float> pre_roll;  ///< mono, oldest first, at most the pre-roll capacity
    std::vector<float> samples;   ///< the current recording, mono, at most 60 s
    std::uint32_t sample_rate = 0;
    bool recording = false;
};

/// Level statistics of the running input stream, behind the stats lock.
struct AudioStats {
    std::uint64_t samples_seen = 0;  ///< finite values received, all channels, saturating
    float rms = 0.0f;                ///< smoothed RMS, 0..1
    float noise_floor = 0.0025f;     ///< adaptive background level, [0.0004, 0.05] once updated
    float snr_db = 0.0f;             ///< 0..42
    float peak = 0.0f;               ///< smoothed absolute peak
};

/// Seconds of audio the pre-roll keeps.
inline constexpr float k_pre_roll_seconds = 0.45f;
/// Longest recording, in seconds.
inline constexpr std::uint32_t k_max_recording_seconds = 60;

/// round(rate × 0.45) in 32-bit float, half away from zero: 21600 at 48 kHz.
std::size_t pre_roll_capacity(std::uint32_t sample_rate);

/// Processes one interleaved block on the callback thread: updates `stats`
/// from its finite values, mixes it to mono into `mono` (reused scratch; it
/// allocates only when a block is larger than its capacity), appends the mono
/// samples to the pre-roll and, while recording, to the recording (60 s cap).
/// A poisoned stats lock skips the statistics; a poisoned capture lock drops
/// the samples. A sample rate of 0 leaves the capture state untouched.
void handle_input_f32(std::span<const float> block, std::uint16_t channels, std::uint32_t sample_rate,
                      Mutex<AudioStats>& stats, Mutex<CaptureState>& capture, std::vector<float>& mono);

/// A signed 16-bit sample as float: v / 32767 (so -32768 lands slightly below -1).
inline float i16_to_f32(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }
/// An unsigned 16-bit sample as float: (v − 32768) / 32768.
inline float u16_to_f32(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }

/// Converts a block of signed 16-bit samples into `out` (resized, capacity reused).
void convert_i16_block(std::span<const std::int16_t> in, std::vector<float>& out);
/// Converts a block of unsigned 16-bit samples into `out` (resized, capacity reused).
void convert_u16_block(std::span<const std::uint16_t> in, std::vector<float>& out);

}  // namespace sorvel
