/*
 * Turns the bytes of a RIFF/WAVE file into a checked description of its sound, and from that into
 * samples. read_wav_layout walks the chunks once, hands the format chunk to parse_fmt and keeps a
 * view of the data chunk; parse_wav calls it first and then copies the samples out. Errors travel
 * up as text in the Result, and nothing is kept between calls. The view in the layout points into
 * the caller's bytes, which must outlive it.
 */
#include "wav.h"

#include <cstring>
#include <optional>
#include <string>

namespace sorvel::server {

namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;
constexpr std::uint32_t size_unknown = 0xFFFFFFFF;  // streaming writers leave this in place

// Little-endian whatever the host's order: bytes 44 AC give 0xAC44, 44100. The casts keep bytes
// from 0x80 up from being sign-extended. Callers make sure that at + 1 lies inside the view.
std::uint16_t read_u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t read_u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(read_u16(b, at)) |
           static_cast<std::uint32_t>(read_u16(b, at + 2)) << 16;
}

struct Format {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

Result<Format> parse_fmt(std::string_view chunk) {
    if (chunk.size() < 16) return err("fmt chunk is too short");
    std::uint16_t tag = read_u16(chunk, 0);
    if (tag == format_extensible) {
        // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the real format tag.
        if (chunk.size() < 40) return err("extensible fmt chunk is too short");
        tag = read_u16(chunk, 24);
    }
    if (tag != format_pcm)
        return err("unsupported WAV encoding (format " + std::to_string(tag) + "); 16-bit PCM required");
    Format format;
    format.channels = read_u16(chunk, 2);
    format.sample_rate = read_u32(chunk, 4);
    std::uint16_t block_align = read_u16(chunk, 12);
    std::uint16_t bits = read_u16(chunk, 14);
    if (bits != 16) return err("unsupported bit depth " + std::to_string(bits) + "; 16-bit PCM required");
    if (format.channels < 1 || format.channels > 2)
        return err("unsupported channel count " + std::to_string(format.channels) + "; 1 or 2 required");
    if (format.sample_rate < 8000 || format.sample_rate > 192000)
        return err("unsupported sample rate " + std::to_string(format.sample_rate) +
                   " Hz; 8000 to 192000 Hz required");
    // A frame is one 16-bit sample per channel, so stereo must say 4 and mono 2.
    if (block_align != format.channels * 2) return err("fmt chunk has an inconsistent block alignment");
    return format;
}

}  // namespace

Result<WavLayout> read_wav_layout(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return err("not a RIFF/WAVE file");

    std::optional<Format> format;
    std::optional<std::string_view> data;
    std::size_t at = 12;
    // `at` stays within the file because each advance is checked before it is added, so the
    // subtraction cannot wrap. Fewer than 8 bytes cannot hold a chunk header and end the walk.
    while (bytes.size() - at >= 8) {
        std::string_view id = bytes.substr(at, 4);
        std::uint32_t size = read_u32(bytes, at + 4);
        std::size_t body = at + 8;
        std::size_t remaining = bytes.size() - body;
        if (id == "data") {
            if (data) return err("more than one data chunk");
            if (size == size_unknown) size = static_cast<std::uint32_t>(remaining);
            if (size > remaining) return err("data chunk is truncated");
            data = bytes.substr(body, size);
        } else if (size > remaining) {
            // A damaged trailing chunk after the audio does not spoil the audio.
            if (format && data) break;
            return err("a chunk runs past the end of the file");
        } else if (id == "fmt ") {
            if (format) return err("more than one fmt chunk");
            auto parsed = parse_fmt(bytes.substr(body, size));
            if (!parsed) return err(parsed.error());
            format = *parsed;
        }
        std::size_t advance = 8 + static_cast<std::size_t>(size) + (size & 1);  // chunks are word-aligned
        // The body is known to fit here, so this happens when an odd-sized last chunk lacks its
        // pad byte: size 5 needs 14 bytes and 13 are left.
        if (advance > bytes.size() - at) break;
        at += advance;
    }
    if (!format) return err("missing fmt chunk");
    if (!data) return err("missing data chunk");
    return WavLayout{format->sample_rate, format->channels, *data};
}

Result<WavAudio> parse_wav(std::string_view bytes) {
    auto layout = read_wav_layout(bytes);
    if (!layout) return err(layout.error());
    WavAudio audio;
    audio.sample_rate = layout->sample_rate;
    audio.channels = layout->channels;
    // frames() divides by the channel count, which parse_fmt has held to 1 or 2.
    audio.samples.resize(layout->frames() * layout->channels);  // a partial last frame is dropped
    for (std::size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = static_cast<std::int16_t>(read_u16(layout->data, 2 * i));
    return audio;
}

}  // namespace sorvel::server
