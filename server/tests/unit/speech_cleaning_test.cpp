// The cleaning stage before decoding: lengths, timing (also with noise
// suppression), trimming of silence at both ends, silence alone, and every
// sample rate the service takes.
#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "audio.h"
#include "fixtures.h"
#include "speech_cleaning.h"

namespace sorvel::server {
namespace {

using namespace sorvel::server::testing;

constexpr std::size_t rate = recognizer_rate;

std::vector<std::int16_t> speech() { return wav_samples(read_file(librivox_clip("0930").wav_path)); }

// `clip` with `before` and `after` samples of very quiet noise (-85 dB full scale) around it.
std::vector<std::int16_t> padded(const std::vector<std::int16_t>& clip, std::size_t before, std::size_t after) {
    std::vector<std::int16_t> out(before, 0);
    out.insert(out.end(), clip.begin(), clip.end());
    out.resize(out.size() + after, 0);
    return with_white_noise(out, -85, NoiseReference::full_scale, 7);
}

// First and one past the last sample of the 10 ms frames at most 15 dB below the loudest.
std::pair<std::size_t, std::size_t> loud_span(const std::vector<std::int16_t>& samples) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + 160 <= samples.size(); at += 160) {
        double power = 0;
        for (std::size_t i = at; i < at + 160; ++i) power += static_cast<double>(samples[i]) * samples[i];
        levels.push_back(std::sqrt(power / 160));
    }
    double loudest = *std::max_element(levels.begin(), levels.end());
    std::size_t first = samples.size(), last = 0;
    for (std::size_t f = 0; f < levels.size(); ++f) {
        if (levels[f] > loudest * 0.178) {
            first = std::min(first, f * 160);
            last = (f + 1) * 160;
        }
    }
    return {first, last};
}

// The lag (within ±`range`) at which `b` best matches `a`.
int best_lag(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, int range) {
    int best = 0;
    double best_sum = -1e300;
    for (int lag = -range; lag <= range; ++lag) {
        double sum = 0;
        for (std::size_t i = static_cast<std::size_t>(range); i + static_cast<std::size_t>(range) < a.size(); ++i)
            sum += static_cast<double>(a[i]) * b[static_cast<std::size_t>(static_cast<long>(i) + lag)];
        if (sum > best_sum) best_sum = sum, best = lag;
    }
    return best;
}

double rms(const std::vector<std::int16_t>& samples) {
    double power = 0;
    for (std::int16_t s : samples) power += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(power / static_cast<double>(samples.size()));
}

TEST(SpeechCleaning, KeepsLengthAndTimingWithoutTrimming) {
    CleaningSettings settings;
    settings.trim = false;
    settings.suppression = 0;  // the mildest; off unless asked for
    // A length that is not a whole number of 10 ms frames: the last partial frame is kept too.
    auto input = padded(speech(), 1234, 977);
    ASSERT_NE(input.size() % 160, 0u);
    auto out = clean_speech(input, settings);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), input.size());
    // No delay added (the high-pass filter's phase shift moves the best match by a sample at most).
    EXPECT_LE(std::abs(best_lag(input, *out, 200)), 1);
    // Speech is kept at about its level (noise suppression does not eat it) ...
    EXPECT_GT(rms(*out), 0.7 * rms(input));
    // ... while noise alone is pushed down (by about 6 dB at the mildest strength).
    auto noise = with_white_noise(std::vector<std::int16_t>(3 * rate, 0), -40, NoiseReference::full_scale, 3);
    auto quieter = clean_speech(noise, settings);
    ASSERT_TRUE(quieter) << quieter.error();
    ASSERT_EQ(quieter->size(), noise.size());
    std::vector<std::int16_t> last_second(quieter->end() - rate, quieter->end());
    EXPECT_LT(rms(last_second), 0.7 * rms(noise));
}

TEST(SpeechCleaning, TrimsSilenceAtBothEndsAndKeepsTheSpeech) {
    const std::size_t before = 2 * rate, after = 3 * rate / 2;
    // As recorded, and much quieter (a far or turned-down microphone): the voice detector goes by level.
    for (double gain_db : {0.0, -20.0, -40.0}) {
        auto clip = speech();
        for (std::int16_t& s : clip) s = static_cast<std::int16_t>(std::lround(s * std::pow(10.0, gain_db / 20)));
        auto input = padded(clip, before, after);
        auto [loud_first, loud_last] = loud_span(input);
        ASSERT_LT(loud_first, loud_last);
        // Without filtering the kept part is a stretch of the input itself: find where it lies.
        CleaningSettings plain;
        plain.high_pass = false;
        plain.suppression = -1;
        auto out = clean_speech(input, plain);
        ASSERT_TRUE(out) << out.error();
        ASSERT_FALSE(out->empty()) << gain_db;
        auto at = std::search(input.begin(), input.end(), out->begin(), out->end());
        ASSERT_NE(at, input.end()) << gain_db;
        auto begin = static_cast<std::size_t>(at - input.begin());
        auto end = begin + out->size();
        EXPECT_LE(begin, loud_first) << gain_db << " dB: every loud frame kept";
        EXPECT_GE(end, loud_last) << gain_db << " dB: every loud frame kept";
        const std::size_t margin = rate * static_cast<std::size_t>(plain.trim_margin_ms) / 1000;
        EXPECT_GE(begin + margin + rate / 10, before) << gain_db << " dB: most of the leading silence cut";
        EXPECT_LE(end, before + clip.size() + margin + rate / 10) << gain_db << " dB: most of the trailing silence cut";

        // With the high-pass filter and noise suppression too the speech is kept and the silence goes.
        CleaningSettings full;
        full.suppression = 0;
        auto cleaned = clean_speech(input, full);
        ASSERT_TRUE(cleaned) << cleaned.error();
        EXPECT_GE(cleaned->size(), loud_last - loud_first) << gain_db;
        EXPECT_LE(cleaned->size(), input.size() - 2 * rate) << gain_db;
    }
}

TEST(SpeechCleaning, SilenceAloneGivesNothing) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{159}, rate, 5 * rate + 33}) {
        auto zeros = clean_speech(std::vector<std::int16_t>(length, 0), CleaningSettings{});
        ASSERT_TRUE(zeros) << zeros.error();
        EXPECT_TRUE(zeros->empty()) << length;
    }
    auto hiss = clean_speech(with_white_noise(std::vector<std::int16_t>(2 * rate, 0), -70, NoiseReference::full_scale, 5),
                             CleaningSettings{});
    ASSERT_TRUE(hiss) << hiss.error();
    EXPECT_TRUE(hiss->empty()) << hiss->size();
}

// The clip resampled from 16 kHz to `to` Hz.
std::vector<float> at_rate(const std::vector<std::int16_t>& clip, std::uint32_t to) {
    std::vector<float> in(clip.begin(), clip.end());
    for (float& v : in) v /= 32768.0f;
    std::vector<float> out(in.size() * to / rate + 64);
    std::size_t produced = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t error = soxr_oneshot(rate, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &produced,
                                      &io, nullptr, nullptr);
    EXPECT_FALSE(error) << error;
    out.resize(produced);
    return out;
}

TEST(SpeechCleaning, TakesEveryRateTheServiceAcceptsAfterResampling) {
    const auto clip = padded(speech(), rate, rate);
    auto reference = clean_speech(clip, CleaningSettings{});
    ASSERT_TRUE(reference) << reference.error();
    for (std::uint32_t from : {8000u, 16000u, 22050u, 44100u, 48000u}) {
        auto samples = resample_to_16k(at_rate(clip, from), from);
        ASSERT_TRUE(samples) << from << ": " << samples.error();
        EXPECT_NEAR(static_cast<double>(samples->size()), static_cast<double>(clip.size()), 16.0) << from;
        auto out = clean_speech(*samples, CleaningSettings{});
        ASSERT_TRUE(out) << from << ": " << out.error();
        // Trimmed like the 16 kHz original, give or take a few frames.
        EXPECT_NEAR(static_cast<double>(out->size()), static_cast<double>(reference->size()), rate * 0.1) << from;
        EXPECT_LT(out->size(), clip.size() - rate) << from;
    }
}

}  // namespace
}  // namespace sorvel::server
