/*
 * Turns interleaved 16-bit samples into 16 kHz mono 16-bit, either in one call or piece by piece.
 * Both ways go through float samples and share the mixing and the final rounding. In the streaming
 * way, push joins waiting bytes with new ones, cuts them into whole frames and hands the mixed
 * result to convert; finish sends convert a null input, which drains the resampler. After finish,
 * push is refused.
 */
#include "audio.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace sorvel::server {

namespace {

// Clamping comes first because a resampler can overshoot full scale, and casting a float outside
// the 16-bit range is undefined. The scale is symmetric: 1.0 gives 32767, -1.0 gives -32767, and
// 0.5 gives 16383.5, rounded away from zero to 16384.
std::int16_t to_pcm16(float value) {
    float scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::vector<float> mix_to_mono(const WavAudio& audio) {
    // A channel count of zero is treated as one, which keeps the division below defined.
    std::size_t channels = std::max<std::size_t>(1, audio.channels);
    // Integer division drops an incomplete last frame: 5 samples in 2 channels make 2 frames.
    std::size_t frames = audio.samples.size() / channels;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += audio.samples[f * channels + c];
        // One division does both the averaging and the scaling: a stereo frame of 16384 and 0
        // gives 16384 / 65536 = 0.25.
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
    // The 16 extra samples are slack over the computed length: 100 samples at 8000 Hz have a ratio
    // of 2 and get room for 216.
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
    std::size_t produced = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = soxr_oneshot(rate, recognizer_rate, 1, mono.data(), mono.size(), nullptr,
                                      resampled.data(), resampled.size(), &produced, &io, &quality,
                                      nullptr);
    if (error) return err(std::string("resampling failed: ") + error);
    // Only the first `produced` entries hold output; the rest of the buffer is unused slack.
    out.reserve(produced);
    for (std::size_t i = 0; i < produced; ++i) out.push_back(to_pcm16(resampled[i]));
    return out;
}

Result<std::unique_ptr<PcmStream>> PcmStream::open(std::uint32_t rate, std::uint16_t channels) {
    if (rate < 8000 || rate > 192000) return err("unsupported sample rate " + std::to_string(rate) + " Hz");
    if (channels < 1 || channels > 2) return err("unsupported channel count " + std::to_string(channels));
    // The constructor is private, so make_unique cannot call it. From here the unique_ptr owns the
    // stream, and an early return destroys it.
    std::unique_ptr<PcmStream> stream(new PcmStream(rate, channels));
    if (rate != recognizer_rate) {
        // What resample_to_16k asks of soxr_oneshot, kept open.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        stream->m_resampler = soxr_create(rate, recognizer_rate, 1, &error, &io, &quality, nullptr);
        if (error || !stream->m_resampler) return err(std::string("resampling failed: ") + (error ? error : "no resampler"));
    }
    return stream;
}

PcmStream::~PcmStream() {
    if (m_resampler) soxr_delete(m_resampler);
}

// Counts the waiting bytes too, without changing anything: in stereo, 3 waiting and 5 more make 8
// / 4 = 2 further frames.
std::uint64_t PcmStream::frames_with(std::size_t more) const {
    return m_frames + (m_partial.size() + more) / (2u * m_channels);
}

Result<std::vector<std::int16_t>> PcmStream::push(std::string_view bytes) {
    if (m_finished) return err("the audio has ended");
    const std::size_t frame_bytes = 2u * m_channels;
    // Rounds down to whole frames: in stereo, 3 waiting bytes and 6 new ones make 9 / 4 * 4 = 8,
    // leaving 1 to wait.
    std::size_t whole = (m_partial.size() + bytes.size()) / frame_bytes * frame_bytes;
    WavAudio block;
    block.sample_rate = m_rate;
    block.channels = m_channels;
    block.samples.resize(whole / 2);
    // Reads the waiting bytes and the new ones as one sequence without joining them. The unsigned
    // cast stops a byte of 0x80 or more from being sign-extended when the two halves are combined.
    auto byte_at = [&](std::size_t i) -> unsigned char {
        return static_cast<unsigned char>(i < m_partial.size() ? m_partial[i] : bytes[i - m_partial.size()]);
    };
    for (std::size_t i = 0; i < block.samples.size(); ++i)
        block.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(byte_at(2 * i) | byte_at(2 * i + 1) << 8));
    // What is left is less than a frame.
    std::string rest;
    // The remainder is gathered in a separate string because byte_at still reads m_partial.
    for (std::size_t i = whole; i < m_partial.size() + bytes.size(); ++i) rest += static_cast<char>(byte_at(i));
    m_partial = std::move(rest);
    m_frames += whole / frame_bytes;
    std::vector<float> mono = mix_to_mono(block);
    return convert(&mono);
}

Result<std::vector<std::int16_t>> PcmStream::finish() {
    if (m_finished) return std::vector<std::int16_t>{};
    // Set before the drain, so a second call returns no samples even if this one fails.
    m_finished = true;
    m_partial.clear();
    return convert(nullptr);
}

Result<std::vector<std::int16_t>> PcmStream::convert(const std::vector<float>* mono) {
    std::vector<std::int16_t> out;
    if (!m_resampler) {
        // Without a resampler no samples are held back, so the end of the input yields nothing.
        if (!mono) return out;
        out.reserve(mono->size());
        for (float v : *mono) out.push_back(to_pcm16(v));
        return out;
    }
    if (mono && mono->empty()) return out;  // (a null input would end the stream)
    // A little more room than the ratio asks; what does not fit comes out on the next round.
    const double ratio = static_cast<double>(recognizer_rate) / m_rate;
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil((mono ? mono->size() : 0) * ratio)) + 1024);
    const float* in = mono ? mono->data() : nullptr;
    std::size_t left = mono ? mono->size() : 0;
    while (true) {
        std::size_t used = 0, produced = 0;
        soxr_error_t error = soxr_process(m_resampler, in, left, in ? &used : nullptr, resampled.data(),
                                          resampled.size(), &produced);
        if (error) return err(std::string("resampling failed: ") + error);
        for (std::size_t i = 0; i < produced; ++i) out.push_back(to_pcm16(resampled[i]));
        // `in` stays non-null even when `left` reaches zero, so another round to collect output is
        // not taken for the end of the stream.
        if (in) {
            in += used;
            left -= used;
        }
        // A completely filled buffer may mean that more output is waiting, so the loop ends only
        // on a short round with no input left. While draining, `left` is zero from the start and
        // the first short round ends it.
        if (produced < resampled.size() && left == 0) break;
    }
    return out;
}

}  // namespace sorvel::server
