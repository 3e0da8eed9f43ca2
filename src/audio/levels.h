#pragma once
// What the HUD shows of the microphone: the display level of a statistics
// snapshot and the waveform's bars, as the "audio-level" payload.
#include <array>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/capture.h"

namespace sorvel {

inline constexpr std::size_t k_bar_count = 28;

/// Payload of "audio-level".
struct AudioLevelPayload {
    float rms = 0.0f;
    float noise_floor = 0.0f;
    float snr_db = 0.0f;
    float peak = 0.0f;
    float level = 0.0f;  ///< display level, 0..1
    bool input_seen = false;
    std::array<float, k_bar_count> bars{};  ///< each in [0.03, 1]
};

/// {rms, noise_floor, snr_db, peak, level, input_seen, bars}, in that order;
/// numbers written as their shortest 32-bit float form (0.08, not 0.0799999982).
nlohmann::ordered_json to_json(const AudioLevelPayload& payload);

/// The display level of a statistics snapshot, 0..1.
float display_level(const AudioStats& stats);
/// The 28 waveform bars for `level` at `phase` (in [0, 1)).
std::array<float, k_bar_count> level_bars(float level, float phase);
/// Statistics, display level, input_seen and bars of one tick.
AudioLevelPayload level_payload(const AudioStats& stats, float phase);

/// "audio level: rms=… floor=… snr=…db peak=… level=… input_seen=…" (locale-independent).
std::string audio_level_log_line(const AudioLevelPayload& level);

/// `v` with exactly `decimals` digits after the point (locale-independent).
std::string fixed_decimals(float v, int decimals);

}  // namespace sorvel
