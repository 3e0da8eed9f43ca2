#include "speech_cleaning.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <memory>

#include "audio.h"

namespace sorvel::server {

namespace {

// The audio processor takes 10 ms frames.
constexpr std::size_t frame_samples = recognizer_rate / 100;

using Processor = std::unique_ptr<webrtc::AudioProcessing>;

Result<Processor> make_processor(const CleaningSettings& settings) {
    Processor apm(webrtc::AudioProcessing::Create());
    if (!apm) return err("audio cleaning could not be set up");
    bool ok = apm->Initialize(recognizer_rate, recognizer_rate, recognizer_rate, webrtc::AudioProcessing::kMono,
                              webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) == 0;
    ok = ok && apm->high_pass_filter()->Enable(settings.high_pass) == 0;
    if (settings.suppression >= 0) {
        auto level = static_cast<webrtc::NoiseSuppression::Level>(std::min(settings.suppression, 3));
        ok = ok && apm->noise_suppression()->set_level(level) == 0 && apm->noise_suppression()->Enable(true) == 0;
    }
    if (settings.trim) ok = ok && apm->voice_detection()->Enable(true) == 0;
    if (!ok) return err("audio cleaning could not be set up");
    return apm;
}

// The noise suppressor's output lags its input by its analysis window (256 samples at 16 kHz)
// less one frame.
constexpr std::size_t suppressor_delay = 256 - frame_samples;

// One pass over `samples` in 10 ms frames, followed by zeros up to a whole frame and, with noise
// suppression, by its delay. Writes the processed samples, aligned with the input, to `out`
// (when given) and answers which frames the voice detector took for voice.
Result<std::vector<bool>> run_pass(webrtc::AudioProcessing& apm, const std::vector<std::int16_t>& samples,
                                   std::vector<std::int16_t>* out) {
    const std::size_t delay = apm.noise_suppression()->is_enabled() ? suppressor_delay : 0;
    const std::size_t total = samples.size() + delay;
    std::vector<bool> voiced;
    webrtc::AudioFrame frame;
    for (std::size_t at = 0; at < total; at += frame_samples) {
        std::size_t count = at < samples.size() ? std::min(frame_samples, samples.size() - at) : 0;
        std::fill(std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(std::min(at, samples.size())), count,
                              frame.data_),
                  frame.data_ + frame_samples, std::int16_t{0});
        frame.samples_per_channel_ = frame_samples;
        frame.sample_rate_hz_ = static_cast<int>(recognizer_rate);
        frame.num_channels_ = 1;
        if (apm.ProcessStream(&frame) != 0) return err("audio cleaning failed");
        if (at < samples.size())
            voiced.push_back(apm.voice_detection()->is_enabled() && apm.voice_detection()->stream_has_voice());
        if (!out) continue;
        for (std::size_t k = 0; k < frame_samples; ++k) {
            std::size_t input_at = at + k;
            if (input_at >= delay && input_at - delay < out->size()) (*out)[input_at - delay] = frame.data_[k];
        }
    }
    return voiced;
}

// The first sample of the first and the end of the last run of at least `min_run` voiced frames,
// or {0, 0} when there is none.
std::pair<std::size_t, std::size_t> voiced_span(const std::vector<bool>& voiced, std::size_t min_run) {
    std::size_t first = voiced.size(), last = 0, run = 0;
    for (std::size_t i = 0; i < voiced.size(); ++i) {
        run = voiced[i] ? run + 1 : 0;
        if (run >= std::max<std::size_t>(1, min_run)) {
            first = std::min(first, i + 1 - run);
            last = i + 1;
        }
    }
    if (first >= last) return {0, 0};
    return {first * frame_samples, last * frame_samples};
}

}  // namespace

Result<std::vector<std::int16_t>> clean_speech(const std::vector<std::int16_t>& samples,
                                               const CleaningSettings& settings) {
    auto apm = make_processor(settings);
    if (!apm) return err(apm.error());
    if (samples.empty()) return samples;
    if (settings.settle_first && settings.suppression >= 0) {
        auto settled = run_pass(**apm, samples, nullptr);
        if (!settled) return err(settled.error());
    }
    std::vector<std::int16_t> out(samples.size());
    auto voiced = run_pass(**apm, samples, &out);
    if (!voiced) return err(voiced.error());
    if (!settings.trim) return out;
    auto [begin, end] = voiced_span(*voiced, static_cast<std::size_t>(std::max(0, settings.min_voiced_frames)));
    if (begin == end) return std::vector<std::int16_t>{};
    std::size_t margin = recognizer_rate * static_cast<std::size_t>(std::max(0, settings.trim_margin_ms)) / 1000;
    begin = begin > margin ? begin - margin : 0;
    end = std::min(out.size(), end + margin);
    return std::vector<std::int16_t>(out.begin() + static_cast<std::ptrdiff_t>(begin),
                                     out.begin() + static_cast<std::ptrdiff_t>(end));
}

Result<std::unique_ptr<SpeechCleaner>> SpeechCleaner::open(const CleaningSettings& settings,
                                                           std::size_t pause_frames) {
    CleaningSettings frame_wise = settings;
    frame_wise.trim = false;
    auto apm = make_processor(frame_wise);
    if (!apm) return err(apm.error());
    // The detector only listens: the samples come out the same with it.
    if (pause_frames > 0 && (*apm)->voice_detection()->Enable(true) != 0)
        return err("audio cleaning could not be set up");
    std::unique_ptr<SpeechCleaner> cleaner(new SpeechCleaner());
    cleaner->m_processor = std::move(*apm);
    cleaner->m_delay = cleaner->m_processor->noise_suppression()->is_enabled() ? suppressor_delay : 0;
    cleaner->m_frame.reserve(frame_samples);
    cleaner->m_pause_frames = pause_frames;
    return cleaner;
}

SpeechCleaner::~SpeechCleaner() = default;

// As run_pass does for one frame: output sample k of the frame at `at` belongs to input sample
// at + k - delay, and nothing past the input's end is kept.
Result<bool> SpeechCleaner::process_frame(std::vector<std::int16_t>& out) {
    webrtc::AudioFrame frame;
    std::fill(std::copy(m_frame.begin(), m_frame.end(), frame.data_), frame.data_ + frame_samples, std::int16_t{0});
    m_frame.clear();
    frame.samples_per_channel_ = frame_samples;
    frame.sample_rate_hz_ = static_cast<int>(recognizer_rate);
    frame.num_channels_ = 1;
    if (m_processor->ProcessStream(&frame) != 0) return err("audio cleaning failed");
    for (std::size_t k = 0; k < frame_samples; ++k) {
        if (m_delay > 0) {
            --m_delay;
            continue;
        }
        if (m_out == m_in) break;
        out.push_back(frame.data_[k]);
        ++m_out;
    }
    if (m_pause_frames == 0) return false;
    if (m_processor->voice_detection()->stream_has_voice()) {
        ++m_voiced;
        m_quiet = 0;
        return false;
    }
    // Voice before the pause: a few frames, so that a click does not count.
    constexpr std::size_t min_voiced = 5;
    if (++m_quiet != m_pause_frames || m_voiced < min_voiced) return false;
    m_voiced = 0;
    return true;
}

Result<std::vector<std::int16_t>> SpeechCleaner::push(const std::vector<std::int16_t>& samples,
                                                      std::vector<std::size_t>* pauses) {
    std::vector<std::int16_t> out;
    out.reserve(samples.size() + frame_samples);
    for (std::int16_t sample : samples) {
        m_frame.push_back(sample);
        ++m_in;
        if (m_frame.size() < frame_samples) continue;
        auto paused = process_frame(out);
        if (!paused) return err(paused.error());
        if (*paused && pauses) pauses->push_back(out.size());
    }
    return out;
}

Result<std::vector<std::int16_t>> SpeechCleaner::finish() {
    std::vector<std::int16_t> out;
    while (m_out < m_in) {
        if (auto status = process_frame(out); !status) return err(status.error());
    }
    return out;
}

}  // namespace sorvel::server
