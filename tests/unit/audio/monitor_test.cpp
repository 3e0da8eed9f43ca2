/*
 * Checks the path from raw input blocks to what the level display, the JSON and the log show.
 * Float blocks go through handle_input_f32 into AudioStats behind a Mutex, level_payload turns a
 * copy of those stats and a phase into level and bars, and to_json and the log-line functions
 * render the result. The other tests cover what surrounds that path: device names, error texts,
 * the deferred monitor start, block freshness and retry delays. Inputs are hand-made values and
 * sample blocks rather than live sound.
 */
#include <gtest/gtest.h>

#include <array>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "audio/recorder.h"
#include "core/settings.h"
#include "audio/devices.h"
#include "audio/monitor.h"
#include "support/temp_home.h"
#include "support/fake_app.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {

using test_support::TempHome;

AudioStats stats(float rms, float floor, float snr, float peak) {
    AudioStats s;
    s.rms = rms;
    s.noise_floor = floor;
    s.snr_db = snr;
    s.peak = peak;
    return s;
}

}  // namespace

TEST(DisplayLevel, WeighsSnrRmsAndPeak) {
    struct Case {
        const char* name;
        AudioStats in;
        float level;
    };
    const std::vector<Case> cases = {
        {"silence", stats(0.0f, 0.0005f, 0.0f, 0.0f), 0.0f},
        {"everything saturated", stats(1.0f, 0.0005f, 42.0f, 1.0f), 1.0f},
        {"half the snr scale only", stats(0.0007f, 0.001f, 12.0f, 0.0f), 0.225f},
        {"rms term alone", stats(0.01f, 0.01f, 0.0f, 0.0f), 0.4f * 0.084f},
        {"peak term alone", stats(0.0f, 0.01f, 0.0f, 0.05f), 0.15f * 0.55f},
    };
    for (const auto& c : cases) EXPECT_NEAR(display_level(c.in), c.level, 1e-6) << c.name;
}

// Walks one phase cycle in 40 steps and raises the level from 0 to 1 at each step, so a bar is
// compared with its own height at the next lower level and the same phase.
TEST(LevelBars, RiseWithTheLevelPeakInTheMiddleAndMoveWithThePhase) {
    constexpr int phases = 40;
    std::array<float, k_bar_count> mean_at_full{};
    for (int i = 0; i < phases; ++i) {
        const float phase = static_cast<float>(i) / phases;
        std::array<float, k_bar_count> previous = level_bars(0.0f, phase);
        for (float b : previous) EXPECT_FLOAT_EQ(b, 0.08f) << "silence is a flat line, phase " << phase;
        for (float level : {0.25f, 0.5f, 1.0f}) {
            auto bars = level_bars(level, phase);
            for (std::size_t k = 0; k < k_bar_count; ++k) {
                EXPECT_GE(bars[k], previous[k]) << "bar " << k << " falls as the level rises to " << level;
                EXPECT_GE(bars[k], 0.03f);
                EXPECT_LE(bars[k], 1.0f);
            }
            previous = bars;
        }
        // previous now holds the bars for level 1.0, the last one tried. Adding a fortieth of each
        // makes a mean, which evens out the wobble and leaves the envelope.
        for (std::size_t k = 0; k < k_bar_count; ++k) mean_at_full[k] += previous[k] / phases;
    }
    // The envelope: over a cycle, the middle stands well above both edges.
    const float middle = (mean_at_full[13] + mean_at_full[14]) / 2;
    // Bars 13 and 14 are the central pair of 28, so a different k_bar_count needs other indices
    // here.
    EXPECT_GT(middle, 1.5f * mean_at_full[0]);
    EXPECT_GT(middle, 1.5f * mean_at_full[k_bar_count - 1]);
    // The wobble: the phase moves the bars.
    EXPECT_NE(level_bars(1.0f, 0.0f), level_bars(1.0f, 0.35f));
}

// Feeds 500 stereo blocks of 512 frames, about 5.3 seconds at 48 kHz, enough for the noise floor
// to settle at 0.0005 instead of running on to zero.
TEST(LevelPayload, SilencePullsFloorDownAndFlattensBars) {
    Mutex<AudioStats> st;
    Mutex<CaptureState> cap;
    std::vector<float> mono;
    std::vector<float> zeros(1024, 0.0f);
    for (int i = 0; i < 500; ++i) handle_input_f32(zeros, 2, 48000, st, cap, mono);
    // lock() returns an optional guard: the first star opens the optional, the second reaches the
    // stats. The copy outlives the lock, which is released at the end of this statement.
    AudioStats s = **st.lock();
    EXPECT_NEAR(s.noise_floor, 0.0005f, 1e-7);
    EXPECT_GT(s.noise_floor, 0.0004f);
    EXPECT_EQ(s.snr_db, 0.0f);
    for (float phase : {0.0f, 0.42f}) {
        AudioLevelPayload p = level_payload(s, phase);
        EXPECT_EQ(p.level, 0.0f);
        EXPECT_TRUE(p.input_seen);
        for (float b : p.bars) EXPECT_FLOAT_EQ(b, 0.08f);
    }
}

TEST(LevelPayload, InputSeenOnlyAfterAFiniteValue) {
    AudioStats s;
    EXPECT_FALSE(level_payload(s, 0.0f).input_seen);
    s.samples_seen = 1;
    EXPECT_TRUE(level_payload(s, 0.0f).input_seen);
}

// Whole strings are compared because member order and number form both matter. The initializer
// gives no device_id, yet it appears, empty, in second place. Floats must print in short form:
// 0.1f widened to double would read 0.10000000149011612.
TEST(Payloads, JsonMemberOrderAndFloatForm) {
    AudioReadyPayload ready{"default", 2, 44100, SampleFormat::F32};
    EXPECT_EQ(to_json(ready).dump(),
              R"({"device_name":"default","device_id":"","channels":2,"sample_rate":44100,"sample_format":"F32"})");

    AudioLevelPayload level;
    level.noise_floor = 0.0005f;
    level.snr_db = 12.5f;
    level.peak = 0.1f;
    level.level = 0.3f;
    level.input_seen = true;
    level.bars.fill(0.08f);
    std::string bars;
    for (int i = 0; i < 28; ++i) bars += i ? ",0.08" : "0.08";
    EXPECT_EQ(to_json(level).dump(), R"({"rms":0.0,"noise_floor":0.0005,"snr_db":12.5,"peak":0.1,"level":0.3,)"
                                     R"("input_seen":true,"bars":[)" + bars + "]}");
}

// An accepted name is placed between double quotes in the device string, so a name holding a
// quote, space, brace or dollar sign has to be refused beforehand.
TEST(InputDevices, OnlyPlainSourceNamesGoIntoTheAlsaDeviceString) {
    for (const char* id : {"vmic", "alsa_input.pci-0000_00_1f.3.analog-stereo", "bluez_source.00:1A:7D:DA:71:13.a2dp",
                           "tone@2+x"})
        EXPECT_TRUE(is_device_id(id)) << id;
    for (const char* id : {"", "a b", "x\"y", "x}", "x$y", "pulse:DEVICE=\"a\" b"})
        EXPECT_FALSE(is_device_id(id)) << id;
    EXPECT_FALSE(is_device_id(std::string(201, 'a')));
    EXPECT_EQ(alsa_device_for("vmic"), "pulse:DEVICE=\"vmic\"");
}

TEST(LogLines, ReadyAndLevelTexts) {
    AudioReadyPayload ready{"default", 2, 44100, SampleFormat::F32};
    EXPECT_EQ(audio_ready_log_line(ready), "audio monitor ready: device='default' channels=2 sample_rate=44100 format=F32");
    ready.sample_format = SampleFormat::I16;
    EXPECT_EQ(audio_ready_log_line(ready), "audio monitor ready: device='default' channels=2 sample_rate=44100 format=I16");

    AudioLevelPayload p;
    p.rms = 0.0123456f;
    p.noise_floor = 0.0005f;
    p.snr_db = 27.96f;
    p.peak = 0.1f;
    p.level = 0.456f;
    p.input_seen = true;
    EXPECT_EQ(audio_level_log_line(p),
              "audio level: rms=0.01235 floor=0.00050 snr=28.0db peak=0.10000 level=0.46 input_seen=true");
    p.input_seen = false;
    EXPECT_EQ(audio_level_log_line(p).substr(audio_level_log_line(p).rfind(' ')), " input_seen=false");
}

TEST(AudioErrorText, EveryKind) {
    EXPECT_EQ(audio_error_text({AudioError::Kind::no_input_device, {}}), "no input device found");
    EXPECT_EQ(audio_error_text({AudioError::Kind::unsupported_sample_format, "I32"}), "unsupported sample format: I32");
    EXPECT_EQ(audio_error_text({AudioError::Kind::library, "Invalid device"}), "audio error: Invalid device");
    EXPECT_EQ(audio_error_text({AudioError::Kind::stats_lock_poisoned, {}}), "audio stats lock poisoned");
}

// Default settings count as onboarding not finished. Without force the call must stop before it
// claims the monitor, starts a stream or emits an event. TempHome comes first so that the log line
// lands in the test's own home.
TEST(EnsureAudioMonitor, DefersWithoutForceBeforeOnboarding) {
    TempHome home;
    Recorder recorder;
    Settings settings;
    test_support::FakeApp app;
    ensure_audio_monitor(app, recorder, settings, false);
    EXPECT_NE(home.log_text().find("] audio monitor deferred \u2014 onboarding incomplete\n"), std::string::npos)
        << home.log_text();
    EXPECT_FALSE(recorder.stream_running());
    EXPECT_FALSE(recorder.monitor_claimed());
    EXPECT_TRUE(app.events.empty());
}

// Readiness needs a running stream, an unpoisoned capture lock and a last block less than 500 ms
// old: 499 ms passes, 500 ms does not. now is taken once and handed to ready(), so slow execution
// can't move a row across that limit.
TEST(AudioCaptureReady, NeedsRunningStreamAndAFreshBlock) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        bool running;
        std::uint32_t rate;
        bool poisoned;
        std::optional<std::chrono::milliseconds> block_age;  ///< none: no block yet
        bool ready;
    };
    const std::vector<Case> cases = {
        {"stream not running", false, 48000, false, 10ms, false},
        {"no block yet", true, 0, false, std::nullopt, false},
        {"running with a fresh block", true, 48000, false, 10ms, true},
        {"last block just inside the window", true, 48000, false, 499ms, true},
        {"stream went quiet: stale pre-roll", true, 48000, false, 500ms, false},
        {"stream long dead", true, 48000, false, 60000ms, false},
        {"poisoned capture lock", true, 48000, true, 10ms, false},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.set_stream_running(c.running);
        (*recorder.capture()->lock())->sample_rate = c.rate;
        if (c.block_age) recorder.last_block_ns() = (now - *c.block_age).time_since_epoch().count();
        // Poisoning comes last: lock() returns nothing on a poisoned mutex, so the sample rate
        // could no longer be written through it.
        if (c.poisoned) recorder.capture()->poison();
        EXPECT_EQ(recorder.ready(now), c.ready) << c.name;
    }
}

// The delay is 500 ms, doubled for each failure after the first and held at 8000 ms from the fifth
// on. The row for 100 failures catches a doubling that overflows before it is capped.
TEST(AudioRetryDelay, DoublesFromHalfASecondUpToEight) {
    using std::chrono::milliseconds;
    const std::pair<unsigned, long> cases[] = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {6, 8000}, {100, 8000}};
    for (auto [failures, ms] : cases) EXPECT_EQ(audio_retry_delay(failures), milliseconds(ms)) << failures;
}
