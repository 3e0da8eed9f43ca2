#include "audio.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace sorvel::server {

namespace {

std::int16_t to_pcm16(float value) {
    float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::vector<float> mix_to_mono(const WavAudio& audio) {
    std::size_t channels = std::max<std::size_t>(1, audio.channels);
    std::size_t frames = audio.samples.size() / channels;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += audio.samples[f * channels + c];
        mono[f] = sum / (32768.0f * static_cast<float>(channels));
    }
    return mono;
}

Result<std::vector<std::int16_t>> resample_to_16k(const std::vector<float>& mono, std::uint32_t rate) {
    std::vector<std::int16_t> out;
    if (rate == recognizer_rate || mono.empty()) {
        out.reserve(mono.size());
        for (float v : mono) out.push_back(to_pcm16(v));
        return out;
    }
    double ratio = static_cast<double>(recognizer_rate) / rate;
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
    std::size_t produced = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = soxr_oneshot(rate, recognizer_rate, 1, mono.data(), mono.size(), nullptr,
                                      resampled.data(), resampled.size(), &produced, &io, &quality,
                                      nullptr);
    if (error) return err(std::string("resampling failed: ") + error);
    out.reserve(produced);
    for (std::size_t i = 0; i < produced; ++i) out.push_back(to_pcm16(resampled[i]));
    return out;
}

}  // namespace sorvel::server
