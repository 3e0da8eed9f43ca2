// Cost of one audio callback block: handle_input_f32 on 48 kHz stereo blocks
// of 512 frames while a recording runs. The counter realtime_pct is the CPU
// time spent per block as a percentage of the block's real-time duration
// (512 / 48000 s = 10.7 ms); the budget is 0.2 (about 21 µs per block).
#include <benchmark/benchmark.h>

#include <time.h>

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

}  // namespace
