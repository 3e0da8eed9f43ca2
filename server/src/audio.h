#pragma once
// Turns decoded WAV audio into what the recogniser wants: 16 kHz mono 16-bit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "wav.h"

struct soxr;

namespace sorvel::server {

inline constexpr std::uint32_t recognizer_rate = 16000;

/// Averages the channels of each frame into one mono sample in [-1, 1].
std::vector<float> mix_to_mono(const WavAudio& audio);
/// Resamples mono audio from `rate` to 16 kHz with libsoxr (high quality) and converts to 16-bit.
Result<std::vector<std::int16_t>> resample_to_16k(const std::vector<float>& mono, std::uint32_t rate);

/// Raw 16-bit little-endian PCM that arrives in pieces of any length, turned into 16 kHz mono
/// 16-bit as mix_to_mono and resample_to_16k turn the whole: the same mixing and rounding, the
/// same resampler and quality, its state carried from piece to piece. The bytes of a frame split
/// between pieces wait for the next one.
class PcmStream {
public:
    /// `rate` and `channels` as a WAV file may have them (8 to 192 kHz, 1 or 2 channels).
    static Result<std::unique_ptr<PcmStream>> open(std::uint32_t rate, std::uint16_t channels);
    ~PcmStream();
    PcmStream(const PcmStream&) = delete;
    PcmStream& operator=(const PcmStream&) = delete;

    /// The 16 kHz samples that `bytes` completes.
    Result<std::vector<std::int16_t>> push(std::string_view bytes);
    /// The resampler's last samples; a part of a frame still waiting is dropped, as a WAV file's is.
    Result<std::vector<std::int16_t>> finish();

    std::uint32_t rate() const { return m_rate; }
    /// Whole frames taken in so far.
    std::uint64_t frames() const { return m_frames; }
    /// Whole frames taken in once `more` further bytes have come.
    std::uint64_t frames_with(std::size_t more) const;
    double seconds() const { return static_cast<double>(m_frames) / m_rate; }

private:
    PcmStream(std::uint32_t rate, std::uint16_t channels) : m_rate(rate), m_channels(channels) {}
    /// Resamples `mono`, or ends the input when it is null, and converts to 16-bit.
    Result<std::vector<std::int16_t>> convert(const std::vector<float>* mono);

    std::uint32_t m_rate;
    std::uint16_t m_channels;
    ::soxr* m_resampler = nullptr;  // none at 16 kHz
    std::string m_partial;               // the start of a frame
    std::uint64_t m_frames = 0;
    bool m_finished = false;
};

}  // namespace sorvel::server
