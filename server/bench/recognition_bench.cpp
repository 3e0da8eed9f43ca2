// Word error rate and real-time factor on the five PocketSphinx test
// recordings, clean and with white noise, the wall time of two concurrent
// requests against one, and of 1, 8 and 32 requests sent together to two
// decoders.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "fixtures.h"
#include "recognizer.h"

namespace {

using namespace sorvel::server;
using namespace sorvel::server::testing;
using Clock = std::chrono::steady_clock;

// One service for the whole run, with one decoder per core, fully loaded.
Service& shared_service() {
    static TempDir dir;
    static std::unique_ptr<Service> service = [] {
        auto s = start_service(dir.path, std::max(1u, std::thread::hardware_concurrency()));
        while (s->recognizer().state() == RecognizerState::loading ||
               s->recognizer().loaded() < std::max(1u, std::thread::hardware_concurrency()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return s;
    }();
    return *service;
}

std::string transcribe(const std::string& wav) {
    httplib::Client client("127.0.0.1", shared_service().asr_port());
    client.set_read_timeout(300, 0);
    auto res = client.Post("/transcribe", wav, "audio/wav");
    if (!res || res->status != 200) return "<failed>";
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    return body.is_object() && body["text"].is_string() ? body["text"].get<std::string>() : "<failed>";
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Word error rate and real-time factor (request time over audio time) on the five clips, clean or
// with white noise at a level relative to each clip's RMS or to full scale (fixed seed per clip).
void BM_LibrivoxAccuracy(benchmark::State& state, std::optional<WhiteNoise> noise) {
    auto clips = librivox_clips();
    std::vector<std::string> wavs;
    double audio_seconds = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        auto samples = clip_samples(clips[i], i, noise);
        wavs.push_back(make_wav(samples, 16000, 1));
        audio_seconds += static_cast<double>(samples.size()) / 16000.0;
    }
    shared_service();
    double errors = 0, words = 0, busy = 0;
    bool printed = false;
    for (auto _ : state) {
        errors = words = busy = 0;
        for (std::size_t i = 0; i < clips.size(); ++i) {
            auto start = Clock::now();
            std::string text = transcribe(wavs[i]);
            busy += seconds_since(start);
            auto ref_words = static_cast<double>(word_count(clips[i].reference));
            errors += word_error_rate(clips[i].reference, text) * ref_words;
            words += ref_words;
            if (!printed)
                std::fprintf(stderr, "%s\n  ref: %s\n  hyp: %s\n", clips[i].id.c_str(), clips[i].reference.c_str(), text.c_str());
        }
        printed = true;
    }
    state.counters["wer"] = errors / words;
    state.counters["rtf"] = busy / audio_seconds;
    state.counters["audio_s"] = audio_seconds;
}
#define SORVEL_ACCURACY_CASE(name, noise) \
    BENCHMARK_CAPTURE(BM_LibrivoxAccuracy, name, noise)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime()
SORVEL_ACCURACY_CASE(clean, std::nullopt);
SORVEL_ACCURACY_CASE(white_noise_minus30dB_re_clip_rms, (WhiteNoise{-30, NoiseReference::clip_rms}));
SORVEL_ACCURACY_CASE(white_noise_minus20dB_re_clip_rms, (WhiteNoise{-20, NoiseReference::clip_rms}));
SORVEL_ACCURACY_CASE(white_noise_minus30dB_re_full_scale, (WhiteNoise{-30, NoiseReference::full_scale}));
SORVEL_ACCURACY_CASE(white_noise_minus20dB_re_full_scale, (WhiteNoise{-20, NoiseReference::full_scale}));

// Wall time of two requests sent together divided by that of one alone: near 1
// when both decode in parallel, near 2 when they queue.
void BM_TwoConcurrentVersusOne(benchmark::State& state) {
    std::string wav = read_file(librivox_clip("0870").wav_path);
    shared_service();
    transcribe(wav);  // warm caches
    double one = 0, two = 0, two_cpu = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        transcribe(wav);
        one += seconds_since(start);
        start = Clock::now();
        double cpu_start = process_cpu_seconds();
        auto a = std::async(std::launch::async, [&] { return transcribe(wav); });
        auto b = std::async(std::launch::async, [&] { return transcribe(wav); });
        a.get();
        b.get();
        two += seconds_since(start);
        two_cpu += process_cpu_seconds() - cpu_start;
    }
    state.counters["one_s"] = one / static_cast<double>(state.iterations());
    state.counters["two_s"] = two / static_cast<double>(state.iterations());
    state.counters["ratio_2_vs_1"] = two / one;
    // Cores busy while the pair decodes (the service runs in this process): near 2
    // when the decoders run side by side and the machine has the cores free.
    state.counters["cores_used_by_2"] = two_cpu / two;
}
BENCHMARK(BM_TwoConcurrentVersusOne)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall time until all of N requests sent together are answered, each a 5.3 s
// clip, against a service of its own with two decoders.
void BM_ConcurrentClipsTwoDecoders(benchmark::State& state) {
    static TempDir dir;
    static std::unique_ptr<Service> service = [] {
        auto s = start_service(dir.path, 2);
        while (s->recognizer().loaded() < 2 && s->recognizer().state() != RecognizerState::failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return s;
    }();
    const std::string wav = read_file(librivox_clip("0890").wav_path);
    auto post = [&] {
        httplib::Client client("127.0.0.1", service->asr_port());
        client.set_read_timeout(600, 0);
        auto res = client.Post("/transcribe", wav, "audio/wav");
        return res && res->status == 200;
    };
    post();  // warm caches
    const auto clients = static_cast<std::size_t>(state.range(0));
    std::size_t failed = 0;
    for (auto _ : state) {
        std::vector<std::future<bool>> pending;
        for (std::size_t i = 0; i < clients; ++i) pending.push_back(std::async(std::launch::async, post));
        for (auto& p : pending) failed += p.get() ? 0 : 1;
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ConcurrentClipsTwoDecoders)->Arg(1)->Arg(8)->Arg(32)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
