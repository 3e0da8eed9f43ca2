// The client's share of the release-to-text path, measured in-process on a
// 5 s recording at 44.1 kHz (the rate PortAudio's default device gives under
// PulseAudio): writing the working WAV (and its last.wav copy), the whole
// recognition call against a loopback server that answers at once (so the
// figure is everything but decoding), and one polishing call likewise.
// Typing speed has its own benchmark (bench/typing).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/wav.h"
#include "dictation/polish.h"
#include "dictation/transcribe.h"
#include "support/log_timeline.h"
#include "support/loopback.h"

namespace {

constexpr std::uint32_t rate = 44100;
constexpr double seconds = 5.0;
const std::string transcript = "unless to be rather cold hearted and rather selfish is to be ill disposed";

std::vector<float> utterance() {
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / rate;
        out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)));
    }
    return out;
}

struct Scene {
    sorvel::test_support::TempHome home;  // the log and last.wav go to a temporary HOME
    // Answers every POST at once with {"text": transcript}.
    sorvel::test_support::Loopback server{[](httplib::Server& routes) {
        routes.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"text":")" + transcript + R"("})", "application/json");
        });
    }};
    std::vector<float> samples = utterance();
    Scene() {
        ::setenv("SORVEL_ASR_URL", server.url("/transcribe").c_str(), 1);
        ::setenv("SORVEL_POLISH_URL", server.url("/enhance").c_str(), 1);
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_WriteWorkingWav(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) {
        auto path = sorvel::working_wav_path();
        auto written = sorvel::write_wav_mono_f32(path, s.samples, rate);
        if (!written) state.SkipWithError(written.error().c_str());
        sorvel::save_last_wav(path);
        std::filesystem::remove(path);
    }
    state.SetLabel("5 s at 44.1 kHz, with the last.wav copy");
}
BENCHMARK(BM_WriteWorkingWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_RecognitionCallWithoutDecoding(benchmark::State& state) {
    auto& s = scene();
    for (auto _ : state) {
        auto text = sorvel::transcribe_audio(s.samples, rate);
        if (!text || *text != transcript) state.SkipWithError("the recognition call failed");
    }
    state.SetLabel("WAV + POST of 441 kB + reply; the server answers at once");
}
BENCHMARK(BM_RecognitionCallWithoutDecoding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PolishCall(benchmark::State& state) {
    scene();
    for (auto _ : state) {
        auto text = sorvel::polish_transcript(transcript, "en", {"Dashwood"});
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel("one chunk; the server answers at once");
}
BENCHMARK(BM_PolishCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
