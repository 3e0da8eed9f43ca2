#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel {

namespace {

struct BlockStats {
    std::uint64_t count = 0;  ///< finite values
    float peak = 0.0f;        ///< largest absolute finite value
    float sum_squares = 0.0f;
};

BlockStats measure(std::span<const float> block) {
    BlockStats out;
    for (float v : block) {
        if (!std::isfinite(v)) continue;
        ++out.count;
        out.peak = std::max(out.peak, std::fabs(v));
        out.sum_squares += v * v;
    }
    return out;
}

void update_stats(AudioStats& s, const BlockStats& b) {
    float r = std::min(1.0f, std::sqrt(b.sum_squares / static_cast<float>(b.count)));
    float alpha = 1.35f * s.noise_floor > r ? 0.05f : 0.001f;
    s.noise_floor = std::min(0.05f, std::max(0.0004f, alpha * std::max(r, 0.0005f) + (1.0f - alpha) * s.noise_floor));
    s.rms = 0.42f * r + 0.58f * s.rms;
    s.peak = 0.34f * b.peak + 0.66f * s.peak;
    s.snr_db = std::min(42.0f, std::max(0.0f, 20.0f * std::log10((s.rms + 0.00001f) / (s.noise_floor + 0.00001f))));
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    s.samples_seen = max - s.samples_seen < b.count ? max : s.samples_seen + b.count;
}

/// Averages each frame of `channels` values (a short last frame over what it
/// has), drops frames whose mean is not finite and clamps the rest to [-1, 1].
void mix_to_mono(std::span<const float> block, std::size_t channels, std::vector<float>& mono) {
    mono.clear();
    for (std::size_t start = 0; start < block.size(); start += channels) {
        std::size_t len = std::min(channels, block.size() - start);
        float sum = 0.0f;
        for (std::size_t i = 0; i < len; ++i) sum += block[start + i];
        float mean = sum / static_cast<float>(len);
        if (!std::isfinite(mean)) continue;
        mono.push_back(std::clamp(mean, -1.0f, 1.0f));
    }
}

}  // namespace

std::size_t pre_roll_capacity(std::uint32_t sample_rate) {
    float samples = std::round(static_cast<float>(sample_rate) * k_pre_roll_seconds);
    return static_cast<std::size_t>(samples);
}

void handle_input_f32(std::span<const float> block, std::uint16_t channels, std::uint32_t sample_rate,
                      Mutex<AudioStats>& stats, Mutex<CaptureState>& capture, std::vector<float>& mono) {
    BlockStats measured = measure(block);
    if (measured.count > 0) {
        if (auto guard = stats.lock()) update_stats(**guard, measured);
    }
    if (sample_rate == 0) return;

    // Mixing needs no lock; it is done before the capture lock is taken so the
    // lock covers only the appends.
    mix_to_mono(block, channels == 0 ? 1 : channels, mono);

    auto guard = capture.lock();
    if (!guard) return;
    CaptureState& cap = **guard;
    cap.sample_rate = sample_rate;
    if (!mono.empty()) {
        cap.pre_roll.insert(cap.pre_roll.end(), mono.begin(), mono.end());
        std::size_t keep = pre_roll_capacity(sample_rate);
        if (cap.pre_roll.size() > keep)
            cap.pre_roll.erase(cap.pre_roll.begin(), cap.pre_roll.end() - static_cast<std::ptrdiff_t>(keep));
        std::size_t limit = static_cast<std::size_t>(k_max_recording_seconds) * sample_rate;
        if (cap.recording && cap.samples.size() < limit) {
            std::size_t take = std::min(mono.size(), limit - cap.samples.size());
            cap.samples.insert(cap.samples.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }
}

void convert_i16_block(std::span<const std::int16_t> in, std::vector<float>& out) {
    out.resize(in.size());
    std::transform(in.begin(), in.end(), out.begin(), i16_to_f32);
}

void convert_u16_block(std::span<const std::uint16_t> in, std::vector<float>& out) {
    out.resize(in.size());
    std::transform(in.begin(), in.end(), out.begin(), u16_to_f32);
}

}  // namespace sorvel
