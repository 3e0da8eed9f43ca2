// What an open microphone costs at rest: one PortAudio input stream on the
// default device, its blocks handed to handle_input_f32 as the monitor does,
// and the CPU time of every thread but the main one (PortAudio's callback
// thread and the sound server's client thread) over a window of
// SORVEL_BENCH_AUDIO_IDLE_SECONDS (20). Two stream shapes:
//   /0  the library's default: default high input latency, block size left to it
//   /1  the resting stream: 100 ms blocks, 100 ms suggested latency
// Counters: audio_threads_pct (% of one core), callbacks_per_s.
// With SORVEL_VMIC set (bench/run-all.sh sets it), a private PulseAudio with
// the virtual microphone of that script is started for the run.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <portaudio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"

using namespace sorvel;

namespace {

/// utime + stime of every thread of this process except the main one, in clock ticks.
long long other_threads_ticks() {
    long long total = 0;
    const std::string self = std::to_string(::getpid());
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        std::ifstream in("/proc/self/task/" + tid + "/stat");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
        long long utime = 0, stime = 0;
        fields >> utime >> stime;
        total += utime + stime;
    }
    ::closedir(dir);
    return total;
}

struct Sink {
    Mutex<AudioStats> stats;
    Mutex<CaptureState> capture;
    std::vector<float> mono;
    std::atomic<long long> callbacks{0};
};

int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
             PaStreamCallbackFlags, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    ++sink.callbacks;
    if (input)
        handle_input_f32({static_cast<const float*>(input), frames * 2}, 2, 44100, sink.stats, sink.capture, sink.mono,
                         BlockOrigin{InputStream::rest, time->inputBufferAdcTime});
    return paContinue;
}

/// The private virtual microphone, when SORVEL_VMIC names its script.
struct VirtualMicrophone {
    std::string script, dir;
    VirtualMicrophone() {
        const char* vmic = std::getenv("SORVEL_VMIC");
        if (!vmic) return;
        script = vmic;
        dir = "/tmp/sorvel-bench-vmic-" + std::to_string(::getpid());
        const std::string start =
            "VMIC_OWNER_PID=" + std::to_string(::getpid()) + " '" + script + "' start '" + dir + "'";
        FILE* p = ::popen(start.c_str(), "r");
        char line[512] = {};
        // The script prints one line: PULSE_SERVER=unix:…/native
        if (p && std::fgets(line, sizeof line, p)) {
            const std::string s = line;
            const auto eq = s.find('=');
            if (eq != std::string::npos) ::setenv("PULSE_SERVER", s.substr(eq + 1, s.find('\n') - eq - 1).c_str(), 1);
        }
        if (p) ::pclose(p);
    }
    ~VirtualMicrophone() {
        if (script.empty()) return;
        std::system(("'" + script + "' stop '" + dir + "' >/dev/null 2>&1").c_str());
        std::filesystem::remove_all(dir);
    }
};

void BM_OpenMicrophoneAtRest(benchmark::State& state) {
    static VirtualMicrophone vmic;
    const char* env = std::getenv("SORVEL_BENCH_AUDIO_IDLE_SECONDS");
    const double seconds = env ? std::atof(env) : 20.0;
    if (Pa_Initialize() != paNoError) return state.SkipWithError("PortAudio did not start");
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info) {
        Pa_Terminate();
        return state.SkipWithError("no input device");
    }
    const bool resting = state.range(0) == 1;
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 2;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = resting ? std::max(info->defaultHighInputLatency, 0.1) : info->defaultHighInputLatency;
    const unsigned long frames = resting ? rest_block_frames(44100) : paFramesPerBufferUnspecified;

    double pct = 0.0, per_second = 0.0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        Sink sink;
        sink.mono.reserve(16384);
        PaStream* stream = nullptr;
        if (Pa_OpenStream(&stream, &params, nullptr, 44100, frames, paNoFlag, on_block, &sink) != paNoError ||
            Pa_StartStream(stream) != paNoError) {
            state.SkipWithError("the input stream did not open");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up blocks
        const long long ticks = other_threads_ticks();
        const long long calls = sink.callbacks.load();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        pct = 100.0 * static_cast<double>(other_threads_ticks() - ticks) / tick / elapsed;
        per_second = static_cast<double>(sink.callbacks.load() - calls) / elapsed;
        state.SetIterationTime(elapsed);
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
    }
    Pa_Terminate();
    state.counters["audio_threads_pct"] = pct;
    state.counters["callbacks_per_s"] = per_second;
}
BENCHMARK(BM_OpenMicrophoneAtRest)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
