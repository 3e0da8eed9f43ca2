// Cost of one audio callback block: handle_input_f32 on 48 kHz stereo blocks
// of 512 frames while a recording runs. The counter realtime_fraction is the
// processing time divided by the audio time the blocks represent (512 / 48000 s
// each); the budget is 0.002 (0.2 %, about 21 µs per block).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "audio/capture.h"

using namespace sorvel;

namespace {

constexpr std::uint32_t k_rate = 48000;
constexpr std::size_t k_frames = 512;
constexpr double k_block_seconds = static_cast<double>(k_frames) / k_rate;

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
    for (auto _ : state) {
        handle_input_f32(blocks[i++ % blocks.size()], 2, k_rate, stats, capture, mono);
        // Keep recording below the 60 s cap so every block is appended; a
        // clear keeps the capacity, like the next recording's start.
        if (i % 5000 == 0) (*capture.lock())->samples.clear();
    }
    state.counters["realtime_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * k_block_seconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandleInputWhileRecording);

}  // namespace
