/*
 * Feeds synthetic sample blocks to the input handler and checks what it updates: the level
 * statistics, the rolling pre-roll of mono samples and, while recording, the recorded samples. One
 * fixture holds both lock-guarded states, so successive feeds build on each other, and table rows
 * use a fresh fixture to start from defaults. The remaining tests cover pre-roll sizing, poisoned
 * locks and the conversion of 16-bit samples to float.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/capture.h"

using namespace sorvel;

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

struct Capture {
    Mutex<AudioStats> stats;
    Mutex<CaptureState> capture;
    std::vector<float> mono;

    void feed(const std::vector<float>& block, std::uint16_t channels, std::uint32_t rate) {
        handle_input_f32(block, channels, rate, stats, capture, mono);
    }
    // Returns a copy made under the lock, so later feeds don't change it. It unpacks the lock
    // without a check; tests that poison a lock read that state through lock_any instead.
    CaptureState state() { return **capture.lock(); }
    std::size_t recorded() { return (*capture.lock())->samples.size(); }
    AudioStats levels() { return **stats.lock(); }
};

}  // namespace

struct MixCase {
    const char* name;
    std::vector<float> block;
    std::uint16_t channels;
    std::vector<float> mono;
};

TEST(HandleInput, MixesFramesToMono) {
    // A frame's mono value is the mean of its channels, clamped to -1..1: -2 and -3 average -2.5
    // and give -1. A short last frame is divided by the samples it has, so 0.6 stays 0.6. One
    // non-finite sample discards its whole frame.
    const std::vector<MixCase> cases = {
        {"stereo", {0.5f, -0.5f, 1.0f, 1.0f}, 2, {0.0f, 1.0f}},
        {"odd length: short last frame is its own value", {0.2f, 0.4f, 0.6f}, 2, {0.3f, 0.6f}},
        {"NaN frame dropped", {nan_f, 0.5f, 0.25f, 0.25f}, 2, {0.25f}},
        {"infinite frame dropped", {0.5f, inf_f, -0.5f, -0.5f}, 2, {-0.5f}},
        {"mean clamped", {1.5f, 1.5f, -2.0f, -3.0f}, 2, {1.0f, -1.0f}},
        {"mono clamped", {1.5f, -0.25f}, 1, {1.0f, -0.25f}},
        {"zero channels count as one", {0.1f, 0.2f}, 0, {0.1f, 0.2f}},
        {"empty block", {}, 2, {}},
    };
    for (const auto& c : cases) {
        Capture cap;
        cap.feed(c.block, c.channels, 48000);
        CaptureState st = cap.state();
        // Nothing is recording, so the mixed samples are read from the pre-roll. The size must
        // match before the loop indexes it.
        ASSERT_EQ(st.pre_roll.size(), c.mono.size()) << c.name;
        for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(st.pre_roll[i], c.mono[i]) << c.name;
        EXPECT_EQ(st.sample_rate, 48000u) << c.name;
    }
}

TEST(HandleInput, StatisticsCountOnlyFiniteValues) {
    Capture cap;
    cap.feed({nan_f, 0.5f, 0.25f, 0.25f}, 2, 48000);
    AudioStats s = cap.levels();
    // The 0.5 beside the NaN still counts here, although its frame is missing from the mono
    // output.
    EXPECT_EQ(s.samples_seen, 3u);
    // r = sqrt((0.25 + 0.0625 + 0.0625) / 3), p = 0.5
    EXPECT_NEAR(s.rms, 0.148492424f, 1e-6);
    // Both levels start at zero and move part of the way to the block's value: 0.42 × 0.353553 =
    // 0.148492 for rms, 0.34 × 0.5 = 0.17 for peak.
    EXPECT_NEAR(s.peak, 0.17f, 1e-6);
    EXPECT_EQ(cap.state().pre_roll, std::vector<float>{0.25f});
}

TEST(HandleInput, UpdatesStatisticsFromOneBlock) {
    struct Case {
        const char* name;
        float value;
        float floor, rms, peak, snr;
    };
    // The floor starts at 0.0025. For 0.1 it becomes 0.0025 + 0.001 × (0.1 - 0.0025) = 0.0025975;
    // for silence, 0.0025 + 0.05 × (0.0005 - 0.0025) = 0.0024. Silence reports 0 dB, not a
    // negative ratio.
    const std::vector<Case> cases = {
        // far above the floor: slow adaptation (0.001)
        {"constant 0.1", 0.1f, 0.0025975f, 0.042f, 0.034f, 24.142567f},
        // below 1.35 × floor: fast adaptation (0.05) towards 0.0005
        {"silence", 0.0f, 0.0024f, 0.0f, 0.0f, 0.0f},
        {"full scale", 1.0f, 0.0034975f, 0.42f, 0.34f, 41.565239f},
    };
    for (const auto& c : cases) {
        Capture cap;
        // In a constant block the rms and the peak both equal the value, so the expected levels
        // are simply 0.42 and 0.34 times it.
        cap.feed(std::vector<float>(512, c.value), 1, 48000);
        AudioStats s = cap.levels();
        // Tighter than the other tolerances because one block may move the floor by as little as
        // 0.0000975.
        EXPECT_NEAR(s.noise_floor, c.floor, 1e-7) << c.name;
        EXPECT_NEAR(s.rms, c.rms, 1e-6) << c.name;
        EXPECT_NEAR(s.peak, c.peak, 1e-6) << c.name;
        EXPECT_NEAR(s.snr_db, c.snr, 1e-3) << c.name;
        EXPECT_EQ(s.samples_seen, 512u) << c.name;
    }
}

TEST(HandleInput, AllNonFiniteBlockLeavesStatisticsUntouched) {
    Capture cap;
    cap.feed({nan_f, inf_f, -inf_f, nan_f}, 2, 48000);
    AudioStats s = cap.levels();
    EXPECT_EQ(s.samples_seen, 0u);
    EXPECT_EQ(s.noise_floor, 0.0025f);
    EXPECT_TRUE(cap.state().pre_roll.empty());
    // The rate is stored even when no frame of the block survives.
    EXPECT_EQ(cap.state().sample_rate, 48000u);
}

TEST(HandleInput, SampleCountSaturates) {
    Capture cap;
    (*cap.stats.lock())->samples_seen = std::numeric_limits<std::uint64_t>::max() - 1;
    // Four more samples would wrap the counter round to 2; it has to stop at the maximum.
    cap.feed({0.1f, 0.1f, 0.1f, 0.1f}, 2, 48000);
    EXPECT_EQ(cap.levels().samples_seen, std::numeric_limits<std::uint64_t>::max());
}

TEST(PreRoll, CapacityRoundsHalfAwayFromZero) {
    // The capacity is 0.45 s of samples. 22050 Hz gives 9922.5, the row that tells rounding up
    // from truncation or rounding to even.
    const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
        {48000, 21600}, {44100, 19845}, {16000, 7200}, {22050, 9923}, {0, 0},
    };
    for (auto [rate, expected] : cases) EXPECT_EQ(pre_roll_capacity(rate), expected) << rate;
}

TEST(PreRoll, SettlesAtCapacityKeepingTheNewestSamples) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        Capture cap;
        // 512-frame stereo blocks, each frame's value tells its block number.
        const int blocks = 100;
        for (int b = 0; b < blocks; ++b) cap.feed(std::vector<float>(1024, b / 1000.0f), 2, rate);
        CaptureState st = cap.state();
        std::size_t cap_size = pre_roll_capacity(rate);
        ASSERT_EQ(st.pre_roll.size(), cap_size) << rate;
        // the oldest kept sample belongs to the block holding sample index total - capacity
        int first_block = static_cast<int>((blocks * 512 - cap_size) / 512);
        // At 48000 Hz, 51200 frames less 21600 kept leaves index 29600, in block 57, so the front
        // is 0.057 and the back 0.099.
        EXPECT_FLOAT_EQ(st.pre_roll.front(), first_block / 1000.0f) << rate;
        EXPECT_FLOAT_EQ(st.pre_roll.back(), (blocks - 1) / 1000.0f) << rate;
        EXPECT_TRUE(st.samples.empty()) << "not recording";
    }
}

TEST(Recording, StopsAtSixtySecondsWhileStillRecording) {
    Capture cap;
    (*cap.capture.lock())->recording = true;
    const std::uint32_t rate = 48000;
    const std::size_t limit = 60u * rate;
    std::vector<float> block(7000, 0.25f);  // 2 880 000 is not a multiple of 7000: the last block is cut
    while (cap.recorded() < limit) cap.feed(block, 1, rate);
    // 411 full blocks make 2 877 000 samples, so the 412th may add only its first 3000.
    EXPECT_EQ(cap.recorded(), limit);
    cap.feed(block, 1, rate);
    CaptureState st = cap.state();
    EXPECT_EQ(st.samples.size(), limit);
    // Reaching the limit stops the growth but leaves the flag set, and the pre-roll goes on being
    // filled.
    EXPECT_TRUE(st.recording);
    EXPECT_EQ(st.pre_roll.size(), pre_roll_capacity(rate));
}

TEST(HandleInput, LockAndRateEdgeCases) {
    {
        SCOPED_TRACE("sample rate 0: statistics only");
        Capture cap;
        cap.feed({0.5f, 0.5f}, 2, 0);
        EXPECT_EQ(cap.levels().samples_seen, 2u);
        EXPECT_TRUE(cap.state().pre_roll.empty());
        EXPECT_EQ(cap.state().sample_rate, 0u);
    }
    {
        SCOPED_TRACE("poisoned capture lock drops the block, statistics still update");
        Capture cap;
        cap.capture.poison();
        cap.feed({0.5f, 0.5f}, 2, 48000);
        EXPECT_EQ(cap.levels().samples_seen, 2u);
        // lock_any hands over the state despite the poisoning, which lets the test confirm that
        // the block left no trace.
        auto locked = cap.capture.lock_any();
        EXPECT_TRUE(locked.guard->pre_roll.empty());
        EXPECT_EQ(locked.guard->sample_rate, 0u);
    }
    {
        SCOPED_TRACE("poisoned stats lock skips statistics, samples still captured");
        Capture cap;
        cap.stats.poison();
        cap.feed({0.5f, 0.5f}, 2, 48000);
        EXPECT_EQ(cap.stats.lock_any().guard->samples_seen, 0u);
        // The two locks fail independently: losing the statistics must not cost any audio.
        EXPECT_EQ(cap.state().pre_roll, std::vector<float>{0.5f});
    }
}

TEST(SampleConversion, SixteenBitFormats) {
    struct I16Case { std::int16_t in; float out; };
    // Signed samples are divided by 32767, so full positive scale is exactly 1 while -32768 lands
    // slightly below -1; the conversion does not clamp.
    for (auto c : std::vector<I16Case>{{16384, 0.500015259f}, {32767, 1.0f}, {-32768, -1.0000305f}, {0, 0.0f}})
        EXPECT_FLOAT_EQ(i16_to_f32(c.in), c.out) << c.in;
    struct U16Case { std::uint16_t in; float out; };
    // Unsigned samples are centred on 32768 and divided by it: 49152 gives 16384 / 32768 = 0.5,
    // and 65535 stays just under 1.
    for (auto c : std::vector<U16Case>{{32768, 0.0f}, {0, -1.0f}, {65535, 0.999969482f}, {49152, 0.5f}})
        EXPECT_FLOAT_EQ(u16_to_f32(c.in), c.out) << c.in;

    std::vector<float> out;
    const std::int16_t i16[] = {16384, -32768};
    convert_i16_block(i16, out);
    EXPECT_EQ(out, (std::vector<float>{i16_to_f32(16384), i16_to_f32(-32768)}));
    const std::uint16_t u16[] = {32768, 0, 65535};
    // The vector still holds the two signed results, so this also checks that a conversion
    // replaces the old contents and doesn't append.
    convert_u16_block(u16, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, -1.0f, u16_to_f32(65535)}));
}
