/*
 * Turns a snapshot of audio statistics into what the level display and the log need. level_payload
 * copies the measurements, derives one display level from them and shapes the bars from that level
 * and the phase; to_json and audio_level_log_line then format the finished payload. No state is
 * kept between calls, so the caller advances the phase.
 */
#include "audio/levels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace sorvel {

namespace {

// NaN comes out as 0, because std::max keeps its first argument when the comparison is false.
float clamp01(float x) { return std::min(1.0f, std::max(0.0f, x)); }

/// The value as JSON would print its shortest 32-bit form.
double json_f32(float v) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    double d = 0.0;
    std::from_chars(buf, end, d);
    return d;
}

}  // namespace

std::string fixed_decimals(float v, int decimals) {
    // The widest float takes a sign, 39 digits and a point, which leaves room for 23 decimals.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

nlohmann::ordered_json to_json(const AudioLevelPayload& p) {
    nlohmann::ordered_json j;
    j["rms"] = json_f32(p.rms);
    j["noise_floor"] = json_f32(p.noise_floor);
    j["snr_db"] = json_f32(p.snr_db);
    j["peak"] = json_f32(p.peak);
    j["level"] = json_f32(p.level);
    j["input_seen"] = p.input_seen;
    auto bars = nlohmann::ordered_json::array();
    for (float b : p.bars) bars.push_back(json_f32(b));
    j["bars"] = std::move(bars);
    return j;
}

float display_level(const AudioStats& s) {
    // The weights add up to 1. For example, snr_db 12, rms 0.02, noise_floor 0.01 and peak 0.05
    // give 0.225 + 0.1456 + 0.0825, about 0.45.
    return clamp01(0.45f * clamp01(s.snr_db / 24.0f) + 0.4f * clamp01((s.rms - 0.7f * s.noise_floor) * 28.0f) +
                   0.15f * clamp01(s.peak * 11.0f));
}

std::array<float, k_bar_count> level_bars(float level, float phase) {
    const float a = 8.0f * phase;
    const float b = 13.0f * phase;
    std::array<float, k_bar_count> bars{};
    for (std::size_t i = 0; i < k_bar_count; ++i) {
        float t = static_cast<float>(i) / static_cast<float>(k_bar_count - 1);
        // The half sine makes the outer bars about a third as responsive as the middle ones.
        float envelope = 0.34f + 0.66f * std::sin(std::numbers::pi_v<float> * t);
        float wobble = 0.35f + 0.65f * (0.62f * (std::sin(5.3f * t + a) + 1.0f) / 2.0f +
                                        0.38f * (std::cos(9.7f * t + b) + 1.0f) / 2.0f);
        // Silence gives 0.08 for every bar; at full level the sum can reach 1.08 and is cut to 1.
        bars[i] = std::min(1.0f, std::max(0.03f, wobble * level * envelope + 0.08f));
    }
    return bars;
}

AudioLevelPayload level_payload(const AudioStats& s, float phase) {
    AudioLevelPayload p;
    p.rms = s.rms;
    p.noise_floor = s.noise_floor;
    p.snr_db = s.snr_db;
    p.peak = s.peak;
    p.level = display_level(s);
    p.input_seen = s.samples_seen != 0;
    p.bars = level_bars(p.level, phase);
    return p;
}

std::string audio_level_log_line(const AudioLevelPayload& p) {
    return "audio level: rms=" + fixed_decimals(p.rms, 5) + " floor=" + fixed_decimals(p.noise_floor, 5) + " snr=" +
           fixed_decimals(p.snr_db, 1) + "db peak=" + fixed_decimals(p.peak, 5) + " level=" + fixed_decimals(p.level, 2) +
           " input_seen=" + (p.input_seen ? "true" : "false");
}

}  // namespace sorvel
