#include "audio/monitor.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/devices.h"
#include "audio/window_watch.h"
#include "core/settings.h"
#include "core/log.h"
#include "core/app_handle.h"
#include "util/result.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

using namespace std::chrono_literals;

constexpr auto k_tick = 33ms;
/// The tick while no page listens to the levels: enough to notice a stalled
/// stream and write the level line, without waking thirty times a second.
constexpr auto k_rest_tick = 250ms;
constexpr float k_phase_step = 0.035f;
constexpr auto k_level_log_interval = std::chrono::seconds(10);
/// Frames the callback's scratch buffers hold before they would have to grow.
/// PortAudio's default buffer sizes and the resting stream's 100 ms stay far
/// below this.
constexpr std::size_t k_reserved_frames = 16384;
/// The resting stream's suggested latency: one block of 100 ms.
constexpr double k_rest_latency_seconds = 0.1;

// --- Keeping the audio stack quiet -----------------------------------------
//
// While PortAudio scans devices, ALSA (and its plugins) and libjack print
// diagnostics for every PCM they cannot open. Those are not Sorvel's messages
// and would drown its own lines on standard error. Both libraries route them
// through a replaceable handler, so the monitor installs silent handlers once.
// This is preferred to pointing file descriptor 2 at /dev/null around the
// scan: that would also swallow whatever other threads write at the same time
// (log_event echoes every message there) and would not cover messages printed
// later, when a stream is opened or fails.

extern "C" void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}
extern "C" void drop_jack_message(const char*) {}

void silence_audio_stack_diagnostics() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(drop_alsa_message);
        // libjack is present only when PortAudio was built with JACK; look its
        // setters up instead of linking it.
        using jack_handler = void (*)(const char*);
        using jack_setter = void (*)(jack_handler);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (void* sym = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<jack_setter>(sym)(drop_jack_message);
        }
    });
}

// --- PortAudio plumbing ----------------------------------------------------

/// Pa_Initialize and Pa_Terminate are not safe to call concurrently.
std::mutex g_portaudio_mutex;

/// One initialisation of PortAudio for one monitor run, so each run sees the
/// devices as they are now.
struct PortAudioLibrary {
    PaError error;
    PortAudioLibrary() {
        std::lock_guard<std::mutex> lock(g_portaudio_mutex);
        error = Pa_Initialize();
    }
    ~PortAudioLibrary() {
        if (error != paNoError) return;
        std::lock_guard<std::mutex> lock(g_portaudio_mutex);
        Pa_Terminate();
    }
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;
};

/// What the callback needs; owned by the monitor thread, outlives the stream.
/// The two scratch buffers are reserved before the stream starts, so the
/// callback does not allocate for blocks up to k_reserved_frames frames.
struct StreamContext {
    std::shared_ptr<Mutex<CaptureState>> capture;
    std::shared_ptr<Mutex<AudioStats>> stats;
    InputStream stream = InputStream::rest;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
    std::vector<float> converted;  ///< the block as floats (I16 and U16 streams)
    std::vector<float> mono;       ///< the block mixed to mono
    std::atomic<std::int64_t>* last_block_ns = nullptr;  ///< stamped at every block
    std::atomic<bool> closing{false};
    std::atomic<bool> stopped_unexpectedly{false};
};

/// The data callback: converts the block to floats when needed and hands it
/// to handle_input_f32. No I/O, no logging; nothing escapes into PortAudio.
int on_input_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags, void* user) {
    auto& ctx = *static_cast<StreamContext*>(user);
    if (!input) return paContinue;
    ctx.last_block_ns->store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::size_t values = static_cast<std::size_t>(frames) * ctx.channels;
    try {
        std::span<const float> block;
        switch (ctx.format) {
        case SampleFormat::F32:
            block = {static_cast<const float*>(input), values};
            break;
        case SampleFormat::I16:
            convert_i16_block({static_cast<const std::int16_t*>(input), values}, ctx.converted);
            block = ctx.converted;
            break;
        case SampleFormat::U16:
            convert_u16_block({static_cast<const std::uint16_t*>(input), values}, ctx.converted);
            block = ctx.converted;
            break;
        }
        handle_input_f32(block, ctx.channels, ctx.sample_rate, *ctx.stats, *ctx.capture, ctx.mono,
                         BlockOrigin{ctx.stream, time ? time->inputBufferAdcTime : 0.0});
    } catch (...) {
        // Only an allocation can fail here; the capture lock, if held, is
        // poisoned by its guard and later blocks are dropped.
    }
    return paContinue;
}

/// Called by PortAudio when the stream stops; unless the monitor is closing it,
/// the stream died on an error of the device or the host.
void on_stream_finished(void* user) {
    auto& ctx = *static_cast<StreamContext*>(user);
    if (!ctx.closing.load()) ctx.stopped_unexpectedly.store(true);
}

std::string stream_stop_description() {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) return info->errorText;
    return "the input stream stopped unexpectedly";
}

struct StreamCloser {
    StreamContext* ctx;
    void operator()(PaStream* stream) const {
        ctx->closing.store(true);
        Pa_AbortStream(stream);  // abort: a stop would wait for a block that may never come
        Pa_CloseStream(stream);
    }
};

AudioError library_error(PaError code) { return {AudioError::Kind::library, Pa_GetErrorText(code)}; }

using StreamHandle = std::unique_ptr<PaStream, StreamCloser>;

/// Opens (does not start) an input stream of `params` delivering into `ctx`.
Result<StreamHandle> open_input_stream(const PaStreamParameters& params, unsigned long frames_per_buffer,
                                       StreamContext& ctx) {
    ctx.closing.store(false);
    ctx.stopped_unexpectedly.store(false);
    PaStream* raw = nullptr;
    PaError err = Pa_OpenStream(&raw, &params, nullptr, static_cast<double>(ctx.sample_rate), frames_per_buffer,
                                paNoFlag, on_input_block, &ctx);
    if (err != paNoError) return Error{Pa_GetErrorText(err)};
    Pa_SetStreamFinishedCallback(raw, on_stream_finished);
    return StreamHandle(raw, StreamCloser{&ctx});
}

/// The live stream: open while a recording runs, with the library's default
/// small blocks, so that the recording's end arrives as soon as it is spoken.
/// The resting stream keeps running beside it and keeps the pre-roll.
class LiveStream {
public:
    LiveStream(Recorder& recorder, PaStreamParameters params, const StreamContext& rest)
        : m_recorder(recorder), m_params(params) {
        m_ctx.capture = rest.capture;
        m_ctx.stats = rest.stats;
        m_ctx.stream = InputStream::live;
        m_ctx.format = rest.format;
        m_ctx.channels = rest.channels;
        m_ctx.sample_rate = rest.sample_rate;
        m_ctx.last_block_ns = rest.last_block_ns;
        m_ctx.converted.reserve(k_reserved_frames * rest.channels);
        m_ctx.mono.reserve(k_reserved_frames);
    }

    /// Opens the stream when a recording started since the last call, closes
    /// it when none runs.
    void follow_recording() {
        bool recording = false;
        std::uint64_t serial = 0;
        if (auto guard = m_recorder.capture()->lock()) recording = (*guard)->recording, serial = (*guard)->recording_serial;
        if (m_stream && m_ctx.stopped_unexpectedly.load()) {
            log_event("live input stream stopped: " + stream_stop_description());
            close();
        }
        if (!recording) {
            if (m_stream) close();
            return;
        }
        if (serial == m_serial) return;
        m_serial = serial;
        const bool opened = !m_stream;
        const auto opening = std::chrono::steady_clock::now();
        if (opened) {
            auto stream = open_input_stream(m_params, paFramesPerBufferUnspecified, m_ctx);
            if (!stream) {
                log_event("live input stream not opened (" + stream.error() + "); recording from the resting stream");
                return;
            }
            m_stream = std::move(stream).value();
        }
        {
            auto guard = m_recorder.capture()->lock();
            if (!guard || !(*guard)->recording) return;
            begin_live_handover(**guard);
        }
        if (!opened) return;
        if (PaError err = Pa_StartStream(m_stream.get()); err != paNoError) {
            log_event(std::string("live input stream not started (") + Pa_GetErrorText(err) +
                      "); recording from the resting stream");
            close();
            return;
        }
        const std::chrono::duration<float, std::milli> took = std::chrono::steady_clock::now() - opening;
        log_event("live input stream opened in " + fixed_decimals(took.count(), 1) + " ms");
    }

private:
    void close() {
        m_stream.reset();
        std::string handover = "none";
        if (auto guard = m_recorder.capture()->lock()) {
            handover = handover_description((*guard)->handover, (*guard)->sample_rate);
            end_live_handover(**guard);
        }
        log_event("live input stream closed (hand-over: " + handover + ")");
    }

    Recorder& m_recorder;
    PaStreamParameters m_params;
    StreamContext m_ctx;
    StreamHandle m_stream{nullptr, StreamCloser{&m_ctx}};
    std::uint64_t m_serial = 0;
};

}  // namespace

const char* sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    }
    return "F32";
}

std::string audio_error_text(const AudioError& error) {
    switch (error.kind) {
    case AudioError::Kind::no_input_device: return "no input device found";
    case AudioError::Kind::unsupported_sample_format: return "unsupported sample format: " + error.detail;
    case AudioError::Kind::library: return "audio error: " + error.detail;
    case AudioError::Kind::stats_lock_poisoned: return "audio stats lock poisoned";
    case AudioError::Kind::stream_stopped: return error.detail;
    case AudioError::Kind::input_chosen: return "another input was chosen";
    }
    return "audio error: " + error.detail;
}

nlohmann::ordered_json to_json(const AudioReadyPayload& p) {
    nlohmann::ordered_json j;
    j["device_name"] = p.device_name;
    j["device_id"] = p.device_id;
    j["channels"] = p.channels;
    j["sample_rate"] = p.sample_rate;
    j["sample_format"] = sample_format_name(p.sample_format);
    return j;
}

std::string audio_ready_log_line(const AudioReadyPayload& r) {
    return "audio monitor ready: device='" + r.device_name + "' channels=" + std::to_string(r.channels) +
           " sample_rate=" + std::to_string(r.sample_rate) + " format=" + sample_format_name(r.sample_format);
}

void ensure_audio_monitor(AppHandle& app, Recorder& recorder, Settings& settings, bool force) {
    if (!force && !settings.onboarding_complete()) {
        log_event("audio monitor deferred — onboarding incomplete");
        return;
    }
    if (!recorder.claim_monitor()) return;
    start_audio_monitor(app, recorder);
}

std::chrono::milliseconds audio_retry_delay(unsigned failures) {
    constexpr std::chrono::milliseconds first{500}, longest{8000};
    std::chrono::milliseconds delay = first;
    for (unsigned i = 1; i < failures && delay < longest; ++i) delay *= 2;
    return std::min(delay, longest);
}

namespace {

// What a run captured is not sent once the run ended: a recording started
// later must not be seeded with audio from before the input went away.
void forget_pre_roll(Recorder& recorder) {
    if (auto guard = recorder.capture()->lock()) (*guard)->pre_roll.clear();
}

}  // namespace

void start_audio_monitor(AppHandle& app, Recorder& recorder) {
    try {
        std::thread([&app, &recorder] {
            name_this_thread("sorvel-audio");
            // A run that delivered audio this long counts as healthy: the next
            // failure starts the back-off afresh.
            constexpr auto healthy_run = std::chrono::seconds(10);
            unsigned failures = 0;
            std::string last_error;
            for (;;) {
                auto started = std::chrono::steady_clock::now();
                AudioError error = run_audio_monitor(app, recorder);
                recorder.set_stream_running(false);
                if (error.kind == AudioError::Kind::input_chosen) {
                    // Not a failure: the next run opens the chosen input at once.
                    forget_pre_roll(recorder);
                    failures = 0;
                    last_error.clear();
                    continue;
                }
                // The input never opened: for the user there is no microphone.
                recorder.set_no_microphone(error.kind == AudioError::Kind::no_input_device ||
                                           error.kind == AudioError::Kind::unsupported_sample_format ||
                                           error.kind == AudioError::Kind::library);
                forget_pre_roll(recorder);
                if (std::chrono::steady_clock::now() - started >= healthy_run) failures = 0, last_error.clear();
                ++failures;
                // The pages hear of a failure once, not at every retry.
                std::string text = audio_error_text(error);
                if (text != last_error) app.emit("audio-error", text);
                last_error = text;
                auto delay = audio_retry_delay(failures);
                log_event("audio monitor stopped (" + text + "); opening the input again in " +
                          std::to_string(delay.count()) + " ms");
                std::this_thread::sleep_for(delay);
            }
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

namespace {

bool recording_now(Recorder& recorder) {
    auto guard = recorder.capture()->lock();
    return guard && (*guard)->recording;
}

}  // namespace

AudioError run_audio_monitor(AppHandle& app, Recorder& recorder) {
    silence_audio_stack_diagnostics();
    PortAudioLibrary library;
    if (library.error != paNoError) return library_error(library.error);

    PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) return {AudioError::Kind::no_input_device, {}};
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) return library_error(paInvalidDevice);
    if (info->maxInputChannels < 1) return {AudioError::Kind::no_input_device, {}};

    // PortAudio converts whatever the device delivers; the monitor asks for
    // 32-bit floats and at most two channels.
    AudioReadyPayload ready;
    ready.device_name = info->name ? info->name : "";
    // The input chosen in Settings is one of the sound server's sources,
    // opened through ALSA's PulseAudio plugin; the default device follows
    // the server's own default.
    recorder.take_reopen();
    const std::string chosen = recorder.input_choice();
    std::string alsa_device;
    PaAlsaStreamInfo alsa_info{};
    if (auto devices = list_input_devices()) {
        const InputDevice* use = nullptr;
        const InputDevice* fallback = nullptr;
        for (const InputDevice& d : *devices) {
            if (!chosen.empty() && d.id == chosen) use = &d;
            if (d.is_default) fallback = &d;
        }
        if (!chosen.empty() && !use) {
            log_event("microphone \"" + chosen + "\" is not connected: using the default");
            app.emit("audio-device-missing", chosen);
        }
        if (use && is_device_id(use->id)) {
            alsa_device = alsa_device_for(use->id);
            ready.device_id = use->id;
        }
        if (use || fallback) ready.device_name = (use ? use : fallback)->name;
    } else if (!chosen.empty()) {
        log_event("microphone \"" + chosen + "\" not opened (" + devices.error() + "): using the default");
    }
    ready.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    ready.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    ready.sample_format = SampleFormat::F32;

    auto context = std::make_unique<StreamContext>();
    context->capture = recorder.capture();
    context->stats = std::make_shared<Mutex<AudioStats>>();
    context->format = ready.sample_format;
    context->channels = ready.channels;
    context->sample_rate = ready.sample_rate;
    context->last_block_ns = &recorder.last_block_ns();
    context->converted.reserve(k_reserved_frames * ready.channels);
    context->mono.reserve(k_reserved_frames);
    if (auto guard = recorder.capture()->lock())
        (*guard)->pre_roll.reserve(pre_roll_capacity(ready.sample_rate) + k_reserved_frames);

    // At rest the stream delivers a block every 100 ms, so that its threads
    // wake ten times a second; a recording adds the live stream at the
    // library's default latency.
    PaStreamParameters live_params{};
    live_params.device = device;
    if (!alsa_device.empty()) {
        PaAlsa_InitializeStreamInfo(&alsa_info);
        alsa_info.deviceString = alsa_device.c_str();
        live_params.device = paUseHostApiSpecificDeviceSpecification;
        live_params.hostApiSpecificStreamInfo = &alsa_info;
    }
    live_params.channelCount = ready.channels;
    live_params.sampleFormat = paFloat32;
    live_params.suggestedLatency = info->defaultHighInputLatency;
    PaStreamParameters rest_params = live_params;
    rest_params.suggestedLatency = std::max(info->defaultHighInputLatency, k_rest_latency_seconds);
    auto stream = open_input_stream(rest_params, rest_block_frames(ready.sample_rate), *context);
    if (!stream) return {AudioError::Kind::library, stream.error()};
    if (PaError err = Pa_StartStream(stream->get()); err != paNoError) return library_error(err);
    // Declared after the resting stream: closed before it.
    LiveStream live(recorder, live_params, *context);

    recorder.set_stream_running(true);
    recorder.set_no_microphone(false);
    log_event(audio_ready_log_line(ready));
    app.emit("audio-ready", to_json(ready));

    WindowWatch hud(app, "hud");
    float phase = 0.0f;
    auto log_timer = std::chrono::steady_clock::now();
    const auto opened = std::chrono::steady_clock::now();
    for (;;) {
        const bool levels_wanted = app.has_listener("audio-level");
        recorder.signal().wait_for(levels_wanted ? k_tick : k_rest_tick);
        live.follow_recording();
        // Another input was chosen: this run ends and the next opens it
        // (a recording under way finishes on the input it started on).
        if (recorder.reopen_pending() && !recording_now(recorder)) return {AudioError::Kind::input_chosen, {}};
        if (context->stopped_unexpectedly.exchange(false))
            return {AudioError::Kind::stream_stopped, stream_stop_description()};
        // A stream can also just go quiet (its sound server gone): no block
        // for a while, from the start or since the last one.
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::steady_clock::time_point last_block{
            std::chrono::steady_clock::duration(recorder.last_block_ns().load())};
        if (now - std::max(last_block, opened) >= k_stalled_stream)
            return {AudioError::Kind::stream_stopped, "the input stream delivers no audio"};
        phase += k_phase_step;
        AudioStats snapshot;
        {
            auto guard = context->stats->lock();
            if (!guard) return {AudioError::Kind::stats_lock_poisoned, {}};
            snapshot = **guard;
        }
        phase -= std::floor(phase);
        AudioLevelPayload level = level_payload(snapshot, phase);
        if (now - log_timer >= k_level_log_interval) {
            log_event(audio_level_log_line(level));
            log_timer = now;
        }
        if (!levels_wanted) continue;
        hud.refresh();
        if (hud.exists()) app.emit("audio-level", to_json(level));
    }
}

}  // namespace sorvel
