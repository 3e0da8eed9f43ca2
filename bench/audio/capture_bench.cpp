// Cost of one audio callback block: handle_input_f32 on 48 kHz stereo blocks
// of 512 frames while a recording runs. The counter realtime_pct is the CPU
// time spent per block as a percentage of the block's real-time duration
// (512 / 48000 s = 10.7 ms); the budget is 0.2 (about 21 µs per block).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "audio/capture.h"

using namespace sorvel;

namespace {

constexpr std::uint32_t k_rate = 48000;
constexpr std::size_t k_frames = 512;
constexpr double k_block_seconds = static_cast<double>(k_frames) / k_rate;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_HandleInputWhileRecording(benchmark::State& state) {
    Mutex<AudioStats> stats;
    Mutex<CaptureState> capture;
    const std::size_t limit = std::size_t{k_max_recording_seconds} * k_rate;
    {
        auto cap = capture.lock();
        (*cap)->recording = true;
        (*cap)->samples.reserve(limit);  // as a recording start would
    }
    // A few distinct speech-like blocks, so branch prediction sees varied data.
    std::mt19937 rng(7);
    std::normal_distribution<float> voice(0.0f, 0.2f);
    std::vector<std::vector<float>> blocks(8, std::vector<float>(k_frames * 2));
    for (auto& b : blocks)
        for (float& v : b) v = voice(rng);
    std::vector<float> mono;
    mono.reserve(k_frames);

    std::size_t i = 0;
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        handle_input_f32(blocks[i++ % blocks.size()], 2, k_rate, stats, capture, mono);
        // Keep recording below the 60 s cap so every block is appended; a
        // clear keeps the capacity, like the next recording's start.
        if (i % 5000 == 0) (*capture.lock())->samples.clear();
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    state.counters["realtime_pct"] = 100.0 * cpu / (static_cast<double>(state.iterations()) * k_block_seconds);
}
BENCHMARK(BM_HandleInputWhileRecording);

// Cost of one hand-over from the resting stream to the live one at a
// recording start: the resting stream's 100 ms blocks (44.1 kHz mono) and the
// live stream's 383-frame blocks, both fed until the live samples are placed.
// Arg 0: the live stream carries the same samples (the search stops at the
// exact match); arg 1: the live samples are shifted by 0.3 of a sample (as
// with resamplers started at different points: the best match is confirmed
// over 2048 more offsets). Time: all blocks from the live stream's start to
// the placement; counter worst_block_us: the slowest single block (the
// longest the capture lock is held by the search).
void BM_LiveHandover(benchmark::State& state) {
    constexpr std::uint32_t rate = 44100;
    const std::size_t rest_block = rest_block_frames(rate), live_block = 383;
    std::mt19937 rng(3);
    std::normal_distribution<float> voice(0.0f, 0.2f);
    std::vector<float> white(4 * rate + 8), x(4 * rate), live(4 * rate);
    for (float& v : white) v = voice(rng);
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t j = 0; j < 8; ++j) x[i] += white[i + j] / 8.0f;
    }
    live = x;
    if (state.range(0) == 1)
        for (std::size_t i = 1; i < x.size(); ++i) live[i] = 0.7f * x[i] + 0.3f * x[i - 1];

    double worst = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        Mutex<AudioStats> stats;
        Mutex<CaptureState> capture;
        std::vector<float> mono;
        mono.reserve(rest_block);
        std::size_t rest_next = 0;
        for (; rest_next < rate; rest_next += rest_block)
            handle_input_f32({x.data() + rest_next, rest_block}, 1, rate, stats, capture, mono);
        begin_recording(**capture.lock());
        begin_live_handover(**capture.lock());
        state.ResumeTiming();
        // The live stream starts 60 ms after the resting stream's last block
        // ended; blocks of both arrive in time order.
        std::size_t live_next = rest_next + 2646;
        while ((*capture.lock())->handover.phase != LiveHandover::Phase::live && live_next + live_block < live.size()) {
            const bool rest_due = rest_next + rest_block <= live_next + live_block;
            const auto t0 = std::chrono::steady_clock::now();
            if (rest_due) {
                handle_input_f32({x.data() + rest_next, rest_block}, 1, rate, stats, capture, mono);
                rest_next += rest_block;
            } else {
                handle_input_f32({live.data() + live_next, live_block}, 1, rate, stats, capture, mono,
                                 BlockOrigin{InputStream::live, 0.0});
                live_next += live_block;
            }
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
            worst = std::max(worst, took.count());
        }
        if ((*capture.lock())->handover.phase != LiveHandover::Phase::live) state.SkipWithError("not placed");
    }
    state.counters["worst_block_us"] = worst;
}
BENCHMARK(BM_LiveHandover)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
