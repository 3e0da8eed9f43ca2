// WAV reading, channel mixing and resampling.
#include <gtest/gtest.h>

#include <cmath>

#include "audio.h"
#include "fixtures.h"
#include "wav.h"

namespace sorvel::server {
namespace {

using testing::make_wav;

// Writes `v` low byte first, as WAV stores numbers, into a copy of the file, so one good recording
// can serve many cases. `at + 1` must lie inside the string; nothing checks it.
std::string with_u16(std::string wav, std::size_t at, std::uint16_t v) {
    wav[at] = static_cast<char>(v & 0xFF);
    wav[at + 1] = static_cast<char>(v >> 8);
    return wav;
}

// Low half first, then the high half two bytes on, which keeps the whole value little-endian.
std::string with_u32(std::string wav, std::size_t at, std::uint32_t v) {
    wav = with_u16(std::move(wav), at, static_cast<std::uint16_t>(v & 0xFFFF));
    return with_u16(std::move(wav), at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Offsets in the canonical 44-byte header.
constexpr std::size_t fmt_size_at = 16, format_at = 20, channels_at = 22, rate_at = 24, align_at = 32,
                      bits_at = 34, data_id_at = 36, data_size_at = 40;

TEST(WavParse, ReadsMonoAndStereoFrames) {
    auto mono = parse_wav(make_wav({1, -2, 3}, 16000, 1));
    ASSERT_TRUE(mono) << mono.error();
    EXPECT_EQ(mono->sample_rate, 16000u);
    EXPECT_EQ(mono->channels, 1);
    EXPECT_EQ(mono->samples, (std::vector<std::int16_t>{1, -2, 3}));

    // Samples stay interleaved, left then right, and both 16-bit extremes must come through
    // unchanged.
    auto stereo = parse_wav(make_wav({100, -100, 32767, -32768}, 44100, 2));
    ASSERT_TRUE(stereo) << stereo.error();
    EXPECT_EQ(stereo->channels, 2);
    EXPECT_EQ(stereo->samples, (std::vector<std::int16_t>{100, -100, 32767, -32768}));
}

TEST(WavParse, SkipsOtherChunksWithTheirPadding) {
    std::string plain = make_wav({7, 8}, 8000, 1);
    // An odd-sized LIST chunk (padded to even) between fmt and data, and a chunk after the data.
    std::string list = std::string("LIST") + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0');
    // The LIST chunk declares 3 bytes but takes up 4. A reader that ignored the padding would look
    // for the next header one byte early and miss the data chunk.
    std::string wav = plain.substr(0, data_id_at) + list + plain.substr(data_id_at) + "junk" +
                      std::string("\x02\0\0\0", 4) + "zz";
    auto parsed = parse_wav(wav);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->samples, (std::vector<std::int16_t>{7, 8}));
}

TEST(WavParse, AcceptsExtensiblePcmUnknownDataSizeAndDropsAPartialFrame) {
    std::string plain = make_wav({1, 2, 3, 4}, 48000, 2);
    // The extensible fmt body is 40 bytes (0x28): the 16 plain ones, a 2-byte extension size of 22
    // (0x16), and the 22 bytes it announces.
    std::string fmt40 = plain.substr(20, 16) + std::string("\x16\0", 2) + std::string(22, '\0');
    // Offsets here count from the start of the fmt body, not of the file, so the encoding is at 0
    // rather than `format_at`.
    fmt40 = with_u16(fmt40, 0, 0xFFFE);
    fmt40 = with_u16(fmt40, 24, 1);  // sub-format: PCM
    std::string ext = plain.substr(0, 12) + "fmt " + std::string("\x28\0\0\0", 4) + fmt40 + plain.substr(data_id_at);
    auto parsed = parse_wav(ext);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->samples.size(), 4u);

    // The size field claims far more than is there, so the reader has to take what follows: 9
    // bytes, which make two 4-byte stereo frames and one byte over.
    auto streaming = parse_wav(with_u32(plain, data_size_at, 0xFFFFFFFF) + "\x05");
    ASSERT_TRUE(streaming) << streaming.error();
    EXPECT_EQ(streaming->samples, (std::vector<std::int16_t>{1, 2, 3, 4}));  // trailing odd byte dropped
}

TEST(WavParse, RefusesBrokenFiles) {
    std::string good = make_wav({1, 2, 3, 4}, 16000, 1);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Each case breaks one thing. Where a changed depth or channel count would also upset the
    // block alignment, that is adjusted too (3 channels of 2 bytes make 6), so the error is the
    // one named and not "inconsistent block alignment".
    const Case cases[] = {
        {"empty", "", "not a RIFF/WAVE file"},
        {"text", "hello world, not audio", "not a RIFF/WAVE file"},
        {"wrong form", with_u32(good, 8, 0x45564157 + 1), "not a RIFF/WAVE file"},
        {"8-bit", with_u16(with_u16(good, bits_at, 8), align_at, 1), "unsupported bit depth 8"},
        {"float", with_u16(good, format_at, 3), "unsupported WAV encoding (format 3)"},
        {"three channels", with_u16(with_u16(good, channels_at, 3), align_at, 6), "unsupported channel count 3"},
        {"4 kHz", with_u32(good, rate_at, 4000), "unsupported sample rate 4000"},
        {"200 kHz", with_u32(good, rate_at, 200000), "unsupported sample rate 200000"},
        {"bad alignment", with_u16(good, align_at, 4), "inconsistent block alignment"},
        {"fmt too short", with_u32(good, fmt_size_at, 12), "fmt chunk is too short"},
        {"no fmt", good.substr(0, 12) + good.substr(data_id_at), "missing fmt chunk"},
        {"no data", good.substr(0, data_id_at), "missing data chunk"},
        {"truncated data", good.substr(0, good.size() - 2), "data chunk is truncated"},
        {"chunk past end", good.substr(0, 12) + "LIST" + std::string("\xFF\0\0\0", 4), "past the end"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_wav(c.bytes);
        ASSERT_FALSE(parsed) << c.name;
        // Looks for the expected words inside the message, so an error may say more than the case
        // lists.
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.name << ": " << parsed.error();
    }
}

TEST(AudioPrep, MixesChannelsToMono) {
    // At a full scale of 32768, 16384 is 0.5. The first frame averages 0.5 and -0.5 to 0; the
    // second stays 0.5, where a plain sum would give 1.0.
    WavAudio stereo{48000, 2, {16384, -16384, 16384, 16384}};
    auto mono = mix_to_mono(stereo);
    ASSERT_EQ(mono.size(), 2u);
    EXPECT_FLOAT_EQ(mono[0], 0.0f);
    EXPECT_FLOAT_EQ(mono[1], 0.5f);
}

TEST(AudioPrep, ResamplesToSixteenKilohertzKeepingPitch) {
    // One second of a 440 Hz tone at 48 kHz: 16000 samples and 880 zero crossings afterwards.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 440.0 * i / 48000.0);
    auto out = resample_to_16k(tone, 48000);
    ASSERT_TRUE(out) << out.error();
    EXPECT_NEAR(static_cast<double>(out->size()), 16000.0, 2.0);
    int crossings = 0;
    // Counts sign changes between neighbouring samples, with zero taken as positive. A tone
    // crosses zero twice a cycle, so 440 Hz over one second gives 880; a shifted pitch would move
    // the count.
    for (std::size_t i = 1; i < out->size(); ++i) crossings += ((*out)[i - 1] < 0) != ((*out)[i] < 0);
    EXPECT_NEAR(crossings, 880, 4);
    EXPECT_GT(*std::max_element(out->begin(), out->end()), 15000);  // amplitude kept (0.5 of full scale)

    // Input already at 16 kHz keeps its samples and is only converted to integers, scaled by 32767
    // and rounded: 0.5 gives 16383.5, so 16384, and -1.0 gives -32767 rather than -32768.
    auto same = resample_to_16k({0.5f, -1.0f}, 16000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (std::vector<std::int16_t>{16384, -32767}));
}

}  // namespace
}  // namespace sorvel::server
