// Audio that arrives in pieces: raw PCM to 16 kHz mono, and the cleaning
// before decoding, each against what the whole recording gives in one go.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio.h"
#include "fixtures.h"
#include "recognizer.h"
#include "speech_cleaning.h"

namespace sorvel::server {
namespace {

using namespace sorvel::server::testing;

std::vector<std::int16_t> speech() { return wav_samples(read_file(librivox_clip("0930").wav_path)); }

// The clip at `rate` with `channels` (a second channel slightly quieter), by linear interpolation.
std::vector<std::int16_t> at_rate(const std::vector<std::int16_t>& clip, std::uint32_t rate, std::uint16_t channels) {
    std::vector<std::int16_t> out;
    const double step = 16000.0 / rate;
    for (double t = 0; t + 1 < static_cast<double>(clip.size()); t += step) {
        auto i = static_cast<std::size_t>(t);
        double v = clip[i] + (clip[i + 1] - clip[i]) * (t - static_cast<double>(i));
        out.push_back(static_cast<std::int16_t>(v));
        if (channels == 2) out.push_back(static_cast<std::int16_t>(v * 0.8));
    }
    return out;
}

// `bytes` cut into pieces whose sizes go round `sizes`.
std::vector<std::string> pieces(const std::string& bytes, const std::vector<std::size_t>& sizes) {
    std::vector<std::string> out;
    for (std::size_t at = 0, k = 0; at < bytes.size(); at += sizes[k], k = (k + 1) % sizes.size())
        out.push_back(bytes.substr(at, sizes[k]));
    return out;
}

TEST(PcmStream, GivesWhatTheWholeRecordingGives) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::vector<std::size_t> sizes;  // of the pieces, in bytes
    };
    const Case cases[] = {
        {16000, 1, {3200}},
        {16000, 1, {1, 3, 3201, 2, 777}},
        {48000, 2, {19203, 1, 5, 4096}},
        {44100, 1, {8821, 3}},
        {22050, 2, {7, 4410, 999}},
        {8000, 1, {1601}},
    };
    const auto clip = speech();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s), first piece " +
                     std::to_string(c.sizes[0]) + " bytes");
        const std::string wav = make_wav(at_rate(clip, c.rate, c.channels), c.rate, c.channels);
        auto parsed = parse_wav(wav);
        ASSERT_TRUE(parsed) << parsed.error();
        auto whole = resample_to_16k(mix_to_mono(*parsed), c.rate);
        ASSERT_TRUE(whole) << whole.error();

        auto stream = PcmStream::open(c.rate, c.channels);
        ASSERT_TRUE(stream) << stream.error();
        std::vector<std::int16_t> joined;
        // The data chunk, and one byte more: half a sample that never completes.
        for (const auto& piece : pieces(wav.substr(44) + '\x7f', c.sizes)) {
            auto out = (*stream)->push(piece);
            ASSERT_TRUE(out) << out.error();
            joined.insert(joined.end(), out->begin(), out->end());
        }
        auto rest = (*stream)->finish();
        ASSERT_TRUE(rest) << rest.error();
        joined.insert(joined.end(), rest->begin(), rest->end());
        EXPECT_EQ((*stream)->frames(), parsed->samples.size() / c.channels);
        ASSERT_EQ(joined.size(), whole->size());
        EXPECT_TRUE(joined == *whole) << "the samples differ";
    }
}

TEST(PcmStream, CountsWholeFramesAndRefusesFormatsAWavCannotHave) {
    auto stereo = PcmStream::open(8000, 2);
    ASSERT_TRUE(stereo) << stereo.error();
    EXPECT_EQ((*stereo)->frames_with(7), 1u);
    ASSERT_TRUE((*stereo)->push(std::string(7, '\0')));
    EXPECT_EQ((*stereo)->frames(), 1u);
    EXPECT_EQ((*stereo)->frames_with(1), 2u);
    EXPECT_DOUBLE_EQ((*stereo)->seconds(), 1.0 / 8000);
    for (auto [rate, channels] : {std::pair{7999u, 1}, {192001u, 1}, {16000u, 0}, {16000u, 3}})
        EXPECT_FALSE(PcmStream::open(rate, static_cast<std::uint16_t>(channels))) << rate << " " << channels;
}

TEST(SpeechCleaner, PiecesJoinedAreTheWholeCleaned) {
    struct Case {
        const char* name;
        CleaningSettings settings;
        std::vector<std::size_t> sizes;  // of the pieces, in samples
    };
    const Case cases[] = {
        {"the service's", RecognizerSettings{}.cleaning, {1600}},
        {"high-pass", {.high_pass = true, .suppression = -1, .settle_first = false, .trim = false}, {1, 159, 161, 3000}},
        {"suppression", {.high_pass = true, .suppression = 1, .settle_first = false, .trim = false}, {1600, 7}},
    };
    // Not a whole number of 10 ms frames: the last part-frame is cleaned too.
    auto clip = speech();
    clip.resize(clip.size() - 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = clean_speech(clip, c.settings);
        ASSERT_TRUE(whole) << whole.error();
        auto cleaner = SpeechCleaner::open(c.settings);
        ASSERT_TRUE(cleaner) << cleaner.error();
        std::vector<std::int16_t> joined;
        for (std::size_t at = 0, k = 0; at < clip.size(); at += c.sizes[k], k = (k + 1) % c.sizes.size()) {
            std::vector<std::int16_t> piece(clip.begin() + static_cast<std::ptrdiff_t>(at),
                                            clip.begin() + static_cast<std::ptrdiff_t>(std::min(clip.size(), at + c.sizes[k])));
            auto out = (*cleaner)->push(piece);
            ASSERT_TRUE(out) << out.error();
            joined.insert(joined.end(), out->begin(), out->end());
        }
        auto rest = (*cleaner)->finish();
        ASSERT_TRUE(rest) << rest.error();
        joined.insert(joined.end(), rest->begin(), rest->end());
        ASSERT_EQ(joined.size(), whole->size());
        EXPECT_TRUE(joined == *whole) << "the samples differ";
    }
    // What the service does before decoding leaves the samples as they are.
    auto service = clean_speech(clip, RecognizerSettings{}.cleaning);
    ASSERT_TRUE(service) << service.error();
    EXPECT_TRUE(*service == clip);
}

// Pauses in speech: reported once each, 30 frames into the silence after voice, not for the
// silence before the first words or for a gap shorter than that, at the same places however the
// audio is cut, and the samples stay as they were.
TEST(SpeechCleaner, ReportsEachPauseAfterVoiceWhereverTheAudioIsCut) {
    const auto clip = speech();
    std::vector<std::int16_t> audio(8000, 0);  // before the first words
    std::vector<std::size_t> silences;         // where each long silence starts
    for (std::size_t gap : {8000u, 3200u, 8000u}) {
        audio.insert(audio.end(), clip.begin(), clip.end());
        if (gap > 3200) silences.push_back(audio.size());
        audio.insert(audio.end(), gap, 0);
    }
    const std::vector<std::vector<std::size_t>> cuts = {{1600}, {1, 159, 161, 3000}};
    for (const auto& sizes : cuts) {
        auto cleaner = SpeechCleaner::open(RecognizerSettings{}.cleaning, 30);
        ASSERT_TRUE(cleaner) << cleaner.error();
        std::vector<std::int16_t> joined;
        std::vector<std::size_t> found;
        for (std::size_t at = 0, k = 0; at < audio.size(); at += sizes[k], k = (k + 1) % sizes.size()) {
            std::vector<std::int16_t> piece(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                            audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + sizes[k])));
            std::vector<std::size_t> pauses;
            auto out = (*cleaner)->push(piece, &pauses);
            ASSERT_TRUE(out) << out.error();
            for (std::size_t p : pauses) found.push_back(joined.size() + p);
            joined.insert(joined.end(), out->begin(), out->end());
        }
        ASSERT_EQ(found.size(), silences.size()) << "pieces of " << sizes.size();
        for (std::size_t i = 0; i < found.size(); ++i) {
            // 30 frames the detector takes for silence: it may take the last 10 ms of a word for
            // silence already, and it hears voice for a few frames after the voice ends.
            EXPECT_GE(found[i], silences[i] + 4640);
            EXPECT_LE(found[i], silences[i] + 6400);
        }
        joined.resize(std::min(joined.size(), audio.size()));
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), audio.begin())) << "listening changed the samples";
    }
}

}  // namespace
}  // namespace sorvel::server
