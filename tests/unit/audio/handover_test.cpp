// The hand-over of a recording from the resting stream (100 ms blocks) to the
// live stream (small blocks, opened at the key press): two simulated streams
// read one source signal, each block arriving some time after its last
// sample; the recording must be the source without a gap or a doubled sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "audio/capture.h"

using namespace sorvel;

namespace {

constexpr std::uint32_t k_rate = 44100;

/// Speech-like noise, every value distinct enough to place a sample exactly.
std::vector<float> noise_signal(std::size_t n, float level) {
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, level);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

struct Timeline {
    std::size_t press = 0;          ///< source index at the key press
    std::size_t open_delay = 660;   ///< from the press until the live stream runs (15 ms)
    std::size_t release = 0;        ///< source index at the release
    std::size_t rest_lag = 1544;    ///< a resting block arrives this long after its last sample (35 ms)
    std::size_t live_block = 383;
    std::size_t live_lag = 441;     ///< 10 ms
    double live_clock_error = 0.0;  ///< added to the live stream's ADC times, s
    bool adc_known = true;          ///< false: both streams deliver without ADC times
};

/// Runs both streams by arrival order, the resting one over `x`, the live one
/// over `live_x` (`x` when null); at the release, while the hand-over waits
/// for the resting stream, the streams run on for at most k_release_wait.
/// Returns the capture state after settling (or, with `settle` false, right
/// at the release), with the source index of the recording's first sample.
struct HandoverRun {
    CaptureState state;
    std::size_t first = 0;         ///< source index of the recording's first sample
    std::size_t rest_at_press = 0; ///< source samples the resting stream had delivered at the press
    std::size_t waited = 0;        ///< samples of time the streams ran on after the release
    std::size_t rest_next = 0;     ///< the resting stream's next block at the end
};

HandoverRun run(const std::vector<float>& x, const Timeline& t, const std::vector<float>* live_x = nullptr,
                bool settle = true) {
    Mutex<AudioStats> stats;
    Mutex<CaptureState> capture;
    std::vector<float> mono;
    const std::size_t rest_block = rest_block_frames(k_rate);
    const double adc0 = 1000.0;  // any clock origin
    auto adc = [&](std::size_t index) { return adc0 + static_cast<double>(index) / k_rate; };
    auto feed = [&](std::size_t from, std::size_t len, InputStream stream, double time) {
        const auto& source = stream == InputStream::live && live_x ? *live_x : x;
        std::span<const float> block(source.data() + from, len);
        handle_input_f32(block, 1, k_rate, stats, capture, mono, BlockOrigin{stream, t.adc_known ? time : 0.0});
    };

    HandoverRun out;
    std::size_t rest_next = 0;  // next resting block's first index
    const std::size_t live_start = t.press + t.open_delay;
    std::size_t live_next = live_start;
    bool pressed = false, opened = false;
    const std::size_t wait_limit = k_rate * static_cast<std::size_t>(k_release_wait.count()) / 1000;
    for (std::size_t now = 0;; ++now) {
        if (!pressed && now == t.press) {
            out.rest_at_press = rest_next;
            begin_recording(**capture.lock());
            out.first = rest_next - (**capture.lock()).samples.size();
            pressed = true;
        }
        if (pressed && !opened && now == live_start) {
            begin_live_handover(**capture.lock());
            opened = true;
        }
        if (now == rest_next + rest_block + t.rest_lag && rest_next + rest_block <= x.size()) {
            feed(rest_next, rest_block, InputStream::rest, adc(rest_next));
            rest_next += rest_block;
        }
        if (opened && now == live_next + t.live_block + t.live_lag) {
            feed(live_next, t.live_block, InputStream::live, adc(live_next) + t.live_clock_error);
            live_next += t.live_block;
        }
        if (now == t.release) {
            release_live_handover(**capture.lock());
            if (!settle) break;
        }
        if (now >= t.release && (!live_handover_waits(**capture.lock()) || now == t.release + wait_limit)) {
            out.waited = now - t.release;
            break;
        }
    }
    out.rest_next = rest_next;
    auto guard = capture.lock();
    if (settle) {
        settle_live_handover(**guard);
        (*guard)->recording = false;
    }
    out.state = **guard;
    return out;
}

/// Source index just after the last sample the live stream had delivered at the release.
std::size_t live_end(const Timeline& t) {
    const std::size_t live_start = t.press + t.open_delay;
    return live_start + (t.release - live_start - t.live_lag) / t.live_block * t.live_block;
}

/// Index of the first recorded sample that differs from the source, or the
/// recording's size when it is the source from `first` on.
std::size_t first_mismatch(const std::vector<float>& rec, const std::vector<float>& x, std::size_t first) {
    for (std::size_t i = 0; i < rec.size(); ++i)
        if (first + i >= x.size() || rec[i] != x[first + i]) return i;
    return rec.size();
}

}  // namespace

TEST(LiveHandover, RecordingIsTheSourceWithoutGapOrDoubleAcrossTheSeam) {
    const auto speech = noise_signal(10 * k_rate, 0.05f);
    const auto quiet = noise_signal(10 * k_rate, 0.0005f);
    // Low frequencies only: neighbouring offsets match closely but not exactly.
    std::vector<float> ramp(10 * k_rate);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -0.8f + 1.6f * static_cast<float>(i % 11025) / 11025.0f;
    struct Case {
        const char* name;
        const std::vector<float>& x;
        Timeline t;
    };
    const std::vector<Case> cases = {
        {"press mid-block, 2 s hold", speech, {.press = 3 * k_rate + 1234, .release = 5 * k_rate}},
        {"press right after a resting block", speech, {.press = 3 * k_rate + 1544 + 1, .release = 5 * k_rate}},
        {"slow open, late resting blocks", speech,
         {.press = 2 * k_rate + 4000, .open_delay = 4000, .release = 4 * k_rate, .rest_lag = 6000}},
        {"resting blocks 1.5 s late", speech, {.press = 3 * k_rate + 1234, .release = 6 * k_rate, .rest_lag = 66150}},
        {"odd live blocks, live ADC times 20 ms off", speech,
         {.press = 3 * k_rate, .release = 4 * k_rate, .live_block = 94, .live_clock_error = 0.02}},
        {"quiet room level", quiet, {.press = 3 * k_rate + 77, .release = 5 * k_rate}},
        {"slow sawtooth", ramp, {.press = 3 * k_rate + 1234, .release = 5 * k_rate}},
        // Released before the resting stream delivered the audio where the
        // live stream starts: the recording still has every sample.
        {"released 150 ms after the press", speech, {.press = 3 * k_rate + 4000, .release = 3 * k_rate + 4000 + 6615}},
        {"released 60 ms after a press right after a resting block", speech,
         {.press = 3 * k_rate + 1544 + 1, .release = 3 * k_rate + 1544 + 1 + 2646}},
        {"sawtooth released 100 ms after the press", ramp, {.press = 3 * k_rate + 77, .release = 3 * k_rate + 77 + 4410}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& source = c.x;
        HandoverRun r = run(source, c.t);
        const auto& rec = r.state.samples;
        // The pre-roll: the 0.45 s the resting stream had delivered before the press.
        EXPECT_EQ(r.first, r.rest_at_press - pre_roll_capacity(k_rate));
        EXPECT_EQ(first_mismatch(rec, source, r.first), rec.size()) << "recorded " << rec.size();
        // The end: what the live stream had delivered at the release.
        EXPECT_EQ(r.first + rec.size(), live_end(c.t));
        EXPECT_EQ(r.state.handover.phase, LiveHandover::Phase::live);
        EXPECT_STREQ(placement_name(r.state.handover.placement), "content");
        EXPECT_TRUE(r.state.handover.pending.empty());
    }
}

// Where the sound server resamples each stream from its own starting point,
// the live samples are the resting ones shifted by a fraction of a sample:
// the seam goes to the nearest whole sample.
TEST(LiveHandover, AFractionallyShiftedLiveStreamIsPlacedAtTheNearestSample) {
    // Low-passed noise (speech-like spectrum), and the same signal 0.3 samples later.
    const auto white = noise_signal(10 * k_rate + 16, 0.2f);
    std::vector<float> x(10 * k_rate), late(10 * k_rate);
    for (std::size_t i = 0; i < x.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < 8; ++j) sum += white[i + j];
        x[i] = sum / 8.0f;
    }
    for (std::size_t i = 1; i < x.size(); ++i) late[i] = 0.7f * x[i] + 0.3f * x[i - 1];
    for (std::size_t press : {3 * k_rate + 1234, 3 * k_rate + 3000}) {
        SCOPED_TRACE(press);
        const Timeline t{.press = press, .release = press + 2 * k_rate};
        HandoverRun r = run(x, t, &late);
        const auto& rec = r.state.samples;
        EXPECT_STREQ(placement_name(r.state.handover.placement), "content");
        const std::size_t live_start = t.press + t.open_delay;
        ASSERT_EQ(r.first + rec.size(), live_end(t)) << "no sample lost or doubled";
        // Resting samples up to the seam, live ones from there on.
        const std::size_t seam = first_mismatch(rec, x, r.first);
        EXPECT_GT(r.first + seam, live_start);
        EXPECT_EQ(first_mismatch(std::vector<float>(rec.begin() + static_cast<std::ptrdiff_t>(seam), rec.end()), late,
                                 r.first + seam),
                  rec.size() - seam);
    }
}

// A microphone that delivers digital silence until the user speaks (a muted
// or gated input; the test microphone): the live samples are still placed by
// what they hold once speech comes, whatever the two streams' ADC times say.
TEST(LiveHandover, SpeechAfterADigitallySilentStartIsPlacedByItsContent) {
    const std::size_t press = 3 * k_rate + 1234;
    std::vector<float> x(10 * k_rate, 0.0f);
    const auto speech = noise_signal(x.size(), 0.05f);
    struct Case {
        const char* name;
        std::size_t silent;  ///< digital silence after the press, samples
        Timeline t;
    };
    const std::vector<Case> cases = {
        {"exact clocks, speech 300 ms after the press", k_rate * 3 / 10, {.press = press, .release = press + 2 * k_rate}},
        {"live ADC times 1.5 s late", k_rate * 3 / 10,
         {.press = press, .release = press + 2 * k_rate, .live_clock_error = 1.5}},
        {"live ADC times 1.5 s early", k_rate * 3 / 10,
         {.press = press, .release = press + 2 * k_rate, .live_clock_error = -1.5}},
        {"live ADC times 300 ms late", k_rate * 3 / 10,
         {.press = press, .release = press + 2 * k_rate, .live_clock_error = 0.3}},
        {"no ADC times", k_rate * 3 / 10, {.press = press, .release = press + 3 * k_rate, .adc_known = false}},
        {"no ADC times, speech 1.5 s after the press", k_rate * 3 / 2,
         {.press = press, .release = press + 3 * k_rate, .adc_known = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(x.begin(), x.end(), 0.0f);
        std::copy(speech.begin() + static_cast<std::ptrdiff_t>(press + c.silent), speech.end(),
                  x.begin() + static_cast<std::ptrdiff_t>(press + c.silent));
        HandoverRun r = run(x, c.t);
        const auto& rec = r.state.samples;
        EXPECT_EQ(first_mismatch(rec, x, r.first), rec.size()) << "recorded " << rec.size();
        EXPECT_EQ(r.first + rec.size(), live_end(c.t)) << "no sample lost or doubled";
        EXPECT_STREQ(placement_name(r.state.handover.placement), "content");
    }
}

TEST(LiveHandover, WithoutContentOrOverlapTheAdcTimesPlaceTheLiveSamples) {
    const auto silence = std::vector<float>(10 * k_rate, 0.0f);
    // Near-silent but distinct values, so the placement can be read back.
    std::vector<float> faint(10 * k_rate);
    for (std::size_t i = 0; i < faint.size(); ++i) faint[i] = 1e-8f * static_cast<float>(i % 997);
    struct Case {
        const char* name;
        const std::vector<float>& x;
        Timeline t;
        long long seam_shift;  ///< samples doubled (+) or lost (−) at the seam
    };
    const std::vector<Case> cases = {
        {"silence, exact clocks", faint, {.press = 3 * k_rate + 500, .release = 5 * k_rate}, 0},
        {"silence, live clock 2 ms late", faint,
         {.press = 3 * k_rate + 500, .release = 5 * k_rate, .live_clock_error = 0.002}, 88},
        // Released before the resting stream reached the live start: the
        // audio in between still comes, before the live audio.
        {"released 60 ms after the press", faint,
         {.press = 3 * k_rate + 4000, .release = 3 * k_rate + 4000 + 2646}, 0},
        {"digital zero", silence, {.press = 3 * k_rate, .release = 5 * k_rate}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoverRun r = run(c.x, c.t);
        const auto& rec = r.state.samples;
        EXPECT_EQ(r.state.handover.phase, LiveHandover::Phase::live);
        EXPECT_STREQ(placement_name(r.state.handover.placement), "time");
        EXPECT_EQ(static_cast<long long>(r.first + rec.size()) - static_cast<long long>(live_end(c.t)), c.seam_shift);
        if (&c.x == &faint && c.seam_shift == 0) {
            EXPECT_EQ(first_mismatch(rec, c.x, r.first), rec.size());
        }
    }
    // ADC times that put the live stream's start a second and more away, or
    // none: the live samples go where the resting stream's delay at the open
    // says, and only a moment of silence moves at the seam (here, where the
    // streams' time is simulated, no more than a resting block and its delay).
    struct Unbelieved {
        const char* name;
        Timeline t;
    };
    const std::vector<Unbelieved> unbelieved = {
        {"live clock 1.5 s late", {.press = 3 * k_rate + 500, .release = 5 * k_rate, .live_clock_error = 1.5}},
        {"live clock 1.5 s early", {.press = 3 * k_rate + 500, .release = 5 * k_rate, .live_clock_error = -1.5}},
        {"no ADC times", {.press = 3 * k_rate + 500, .release = 5 * k_rate, .adc_known = false}},
    };
    for (const auto& c : unbelieved) {
        SCOPED_TRACE(c.name);
        HandoverRun r = run(faint, c.t);
        EXPECT_STREQ(placement_name(r.state.handover.placement), "estimated");
        const long long shift = static_cast<long long>(r.first + r.state.samples.size()) -
                                static_cast<long long>(live_end(c.t));
        EXPECT_LE(std::llabs(shift), static_cast<long long>(rest_block_frames(k_rate) + c.t.rest_lag)) << shift;
    }
}

TEST(LiveHandover, OnlyAPressShorterThanTheRestingLagWaitsAtTheRelease) {
    using namespace std::chrono_literals;
    const auto speech = noise_signal(10 * k_rate, 0.05f);
    // Right after a resting block: the resting stream reaches the live
    // stream's start (and the window compared there) about 100 ms later.
    const std::size_t press = 3 * k_rate + 1544 + 1;
    struct Case {
        const char* name;
        std::size_t held;
        bool waits;
    };
    const std::vector<Case> cases = {
        {"2 s", 2 * k_rate, false},
        {"250 ms", k_rate / 4, false},
        {"150 ms", k_rate * 15 / 100, false},
        {"60 ms", 2646, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandoverRun r = run(speech, {.press = press, .release = press + c.held});
        if (c.waits) {
            EXPECT_GT(r.waited, 0u);
            EXPECT_LT(r.waited, k_rate / 10) << "one resting block";
        } else {
            EXPECT_EQ(r.waited, 0u);
        }
        EXPECT_STREQ(placement_name(r.state.handover.placement), "content");
    }

    // The wait itself, beside a resting stream on another thread.
    const std::size_t block = rest_block_frames(k_rate);
    {
        SCOPED_TRACE("long press");
        HandoverRun r = run(speech, {.press = press, .release = press + 2 * k_rate}, nullptr, false);
        Mutex<CaptureState> capture(r.state);
        EXPECT_EQ(await_release(capture, r.state.recording_serial, 60s), ReleaseWait::not_needed);
    }
    const Timeline short_press{.press = press, .release = press + 2646};
    {
        SCOPED_TRACE("short press, the resting stream delivers");
        HandoverRun r = run(speech, short_press, nullptr, false);
        ASSERT_TRUE(live_handover_waits(r.state));
        Mutex<CaptureState> capture(r.state);
        std::atomic<bool> done{false};
        std::thread rest([&] {
            Mutex<AudioStats> stats;
            std::vector<float> mono;
            for (std::size_t at = r.rest_next; !done && at + block <= speech.size(); at += block) {
                handle_input_f32(std::span<const float>(speech.data() + at, block), 1, k_rate, stats, capture, mono,
                                 BlockOrigin{InputStream::rest, 0.0});
                std::this_thread::sleep_for(20ms);
            }
        });
        const ReleaseWait waited = await_release(capture, r.state.recording_serial, 60s);
        done = true;
        rest.join();
        EXPECT_EQ(waited, ReleaseWait::placed);
        auto c = capture.lock();
        settle_live_handover(**c);
        const auto& rec = (*c)->samples;
        EXPECT_EQ(first_mismatch(rec, speech, r.first), rec.size());
        EXPECT_EQ(r.first + rec.size(), live_end(short_press));
        EXPECT_STREQ(placement_name((*c)->handover.placement), "content");
    }
    {
        SCOPED_TRACE("short press, the resting stream went silent");
        HandoverRun r = run(speech, short_press, nullptr, false);
        r.state.rest_arrived = std::chrono::steady_clock::now() - 1s;
        Mutex<CaptureState> capture(r.state);
        EXPECT_EQ(await_release(capture, r.state.recording_serial, 60s), ReleaseWait::rest_silent);
        EXPECT_EQ(await_release(capture, r.state.recording_serial + 1, 60s), ReleaseWait::abandoned);
    }
}

TEST(LiveHandover, StreamsFeedPreRollStatisticsAndRecordingByPhase) {
    Mutex<AudioStats> stats;
    Mutex<CaptureState> capture;
    std::vector<float> mono;
    const std::vector<float> rest(rest_block_frames(k_rate), 0.25f), live(383, 0.5f);
    auto feed = [&](const std::vector<float>& b, InputStream s) {
        handle_input_f32(b, 1, k_rate, stats, capture, mono, BlockOrigin{s, 0.0});
    };
    auto seen = [&] { return (*stats.lock())->samples_seen; };

    feed(live, InputStream::live);
    EXPECT_EQ(seen(), 0u) << "a live stream no recording uses is ignored";
    EXPECT_TRUE((*capture.lock())->pre_roll.empty());
    feed(rest, InputStream::rest);
    EXPECT_EQ(seen(), rest.size());
    EXPECT_EQ((*capture.lock())->rest_blocks, 1u);

    begin_recording(**capture.lock());
    begin_live_handover(**capture.lock());
    feed(rest, InputStream::rest);
    EXPECT_EQ(seen(), rest.size()) << "the live stream gives the levels while it runs";
    feed(live, InputStream::live);
    EXPECT_EQ(seen(), rest.size() + live.size());
    {
        auto c = capture.lock();
        EXPECT_EQ((*c)->samples.size(), 2 * rest.size()) << "pre-roll and the resting block";
        EXPECT_EQ((*c)->handover.pending.size(), live.size());
        EXPECT_EQ((*c)->pre_roll.size(), 2 * rest.size());
        EXPECT_EQ((*c)->recording_serial, 1u);
    }

    // The stream closes: the resting stream writes the recording again.
    end_live_handover(**capture.lock());
    feed(rest, InputStream::rest);
    EXPECT_EQ((*capture.lock())->samples.size(), 3 * rest.size());
    EXPECT_EQ((*capture.lock())->handover.phase, LiveHandover::Phase::off);
    EXPECT_EQ(seen(), 2 * rest.size() + live.size());
}

TEST(CaptureSignal, WakesTheWaiterAndKeepsANotificationGivenBeforeTheWait) {
    using namespace std::chrono_literals;
    CaptureSignal signal;
    auto waited = [&](std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        signal.wait_for(limit);
        return std::chrono::steady_clock::now() - start;
    };
    signal.notify();
    EXPECT_LT(waited(60s), 30s) << "given before the wait";
    EXPECT_GE(waited(50ms), 50ms) << "consumed by the first wait";

    std::thread notifier([&] {
        std::this_thread::sleep_for(20ms);
        signal.notify();
    });
    EXPECT_LT(waited(60s), 30s) << "from another thread";
    notifier.join();
}
