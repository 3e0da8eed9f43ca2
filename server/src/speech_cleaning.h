#pragma once
// Cleaning of recorded speech before decoding with WebRTC audio processing: a
// high-pass filter, noise suppression when asked for, then the silence before
// the first and after the last stretch of voice cut away.
#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.h"

namespace webrtc {
class AudioProcessing;
}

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

/// clean_speech for audio that arrives in pieces: the same processing frame by frame, the
/// suppressor's delay taken out the same way, so that the pieces joined are what clean_speech
/// gives for the whole. The two steps that need the whole recording are not done: the settling
/// pass (it only matters with noise suppression) and trimming.
class SpeechCleaner {
public:
    /// `pause_frames` > 0: the voice detector watches the audio, and push() reports each place
    /// where that many 10 ms frames without voice follow some voice (a pause in speech).
    static Result<std::unique_ptr<SpeechCleaner>> open(const CleaningSettings& settings, std::size_t pause_frames = 0);
    ~SpeechCleaner();
    SpeechCleaner(const SpeechCleaner&) = delete;
    SpeechCleaner& operator=(const SpeechCleaner&) = delete;

    /// The cleaned samples that `samples` completes. `pauses` (when given) gets the places in
    /// them where a pause reached its length: once per pause, and only after voice.
    Result<std::vector<std::int16_t>> push(const std::vector<std::int16_t>& samples,
                                           std::vector<std::size_t>* pauses = nullptr);
    /// The rest: the last part-frame and the suppressor's delay, filled out with silence.
    Result<std::vector<std::int16_t>> finish();

private:
    SpeechCleaner() = default;
    /// Processes m_frame, filled out with silence, and appends what comes out to `out`; answers
    /// whether a pause reached its length with this frame.
    Result<bool> process_frame(std::vector<std::int16_t>& out);

    std::unique_ptr<webrtc::AudioProcessing> m_processor;
    std::vector<std::int16_t> m_frame;  // the 10 ms frame being filled
    std::size_t m_delay = 0;            // output samples still to drop
    std::uint64_t m_in = 0, m_out = 0;
    std::size_t m_pause_frames = 0;  // 0: pauses are not looked for
    std::size_t m_voiced = 0;        // voiced frames since the last pause
    std::size_t m_quiet = 0;         // frames without voice in a row
};

}  // namespace sorvel::server
