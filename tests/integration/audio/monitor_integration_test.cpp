// The audio monitor against real PortAudio. Each scenario runs in its own
// process started by run_monitor_test.sh: "microphone" and "handover" with a
// private PulseAudio whose default source is the virtual microphone of
// vmic.sh, "no-device" with no sound server and no sound card in reach.
//
// The monitor thread never ends while its stream runs, so the objects it uses
// is leaked on purpose and the process ends with _Exit (no static destructors
// under a running audio thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "audio/devices.h"
#include "audio/recorder.h"
#include "core/commands.h"
#include "core/settings.h"
#include "audio/monitor.h"
#include "audio/wav.h"
#include "support/fake_app.h"

using namespace sorvel;
using namespace std::chrono_literals;

namespace {

/// The fake shell, with a HUD window that can disappear while the monitor runs.
class MicApp : public test_support::FakeApp {
public:
    std::atomic<bool> hud{true};
    bool window_exists(const std::string& label) override {
        return label == "hud" ? hud.load() : FakeApp::window_exists(label);
    }
    std::size_t count(const std::string& name) { return payloads(name).size(); }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string log_text() {
    std::ifstream in(std::filesystem::path(env("HOME")) / ".local/state/sorvel/sorvel.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// Highest "level" among the audio-level events from index `from` on.
float max_level(MicApp& app, std::size_t from) {
    auto levels = app.payloads("audio-level");
    float best = 0.0f;
    for (std::size_t i = from; i < levels.size(); ++i) best = std::max(best, levels[i]["level"].get<float>());
    return best;
}

void expect_no_audio_stack_chatter(const std::string& err) {
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
    EXPECT_EQ(err.find("jack"), std::string::npos) << err;
    EXPECT_EQ(err.find("Jack"), std::string::npos) << err;
}

}  // namespace

TEST(AudioMonitorWithMicrophone, OpensTheDefaultDeviceAndFollowsSpeech) {
    const std::string vmic = env("SORVEL_TEST_VMIC");
    const std::string vmic_dir = env("SORVEL_TEST_VMIC_DIR");
    const std::string speech = env("SORVEL_TEST_SPEECH_WAV");
    ASSERT_FALSE(vmic.empty() || vmic_dir.empty() || speech.empty()) << "run through run_monitor_test.sh";

    auto& app = *new MicApp;
    auto& recorder = *new Recorder;
    auto& settings = *new Settings;
    (*settings.store().lock())->onboarding_complete = true;

    ::testing::internal::CaptureStderr();
    ensure_audio_monitor(app, recorder, settings, false);
    ensure_audio_monitor(app, recorder, settings, true);  // already started: no second monitor
    ASSERT_TRUE(wait_for([&] { return app.count("audio-ready") > 0 || app.count("audio-error") > 0; }, 20s));
    const auto ready_seen = std::chrono::steady_clock::now();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(app.count("audio-error"), 0u) << app.payloads("audio-error")[0];

    const auto ready = app.payloads("audio-ready")[0];
    // PortAudio's default input device under PulseAudio, at the server's
    // 44.1 kHz; the monitor takes two of its channels as floats. It is named
    // as the sound server describes its default source.
    auto devices = list_input_devices();
    ASSERT_TRUE(devices.ok()) << devices.error();
    ASSERT_EQ(devices->size(), 1u);
    const std::string name = devices->front().name;
    EXPECT_EQ(ready["device_name"], name);
    EXPECT_EQ(ready["device_id"], "");
    EXPECT_EQ(ready["channels"], 2);
    EXPECT_EQ(ready["sample_rate"], 44100);
    EXPECT_EQ(ready["sample_format"], "F32");
    expect_no_audio_stack_chatter(err);
    EXPECT_NE(err.find("audio monitor ready: device='" + name + "' channels=2 sample_rate=44100 format=F32\n"),
              std::string::npos) << err;
    EXPECT_TRUE(recorder.monitor_claimed());
    EXPECT_TRUE(recorder.stream_running());

    // The microphone delivers silence first: capture becomes ready and the level stays low.
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); }, 10s));
    ASSERT_TRUE(wait_for([&] {
        auto levels = app.payloads("audio-level");
        return !levels.empty() && levels.back()["input_seen"] == true;
    }, 10s));
    std::this_thread::sleep_for(1500ms);
    std::size_t speech_from = app.count("audio-level");
    float quiet = max_level(app, speech_from - std::min<std::size_t>(speech_from, 10));
    EXPECT_LT(quiet, 0.1f);
    auto quiet_payload = app.payloads("audio-level").back();
    EXPECT_EQ(quiet_payload["bars"].size(), 28u);

    // Speech raises the level.
    ASSERT_EQ(std::system(("'" + vmic + "' feed '" + vmic_dir + "' '" + speech + "'").c_str()), 0);
    float loud = max_level(app, speech_from);
    EXPECT_GT(loud, 0.5f);
    EXPECT_GT(loud, quiet + 0.4f);
    std::size_t events = app.count("audio-level");
    EXPECT_GT(events - speech_from, 40u) << "about thirty events a second";

    {
        auto capture = recorder.capture()->lock();
        ASSERT_TRUE(capture);
        EXPECT_EQ((*capture)->sample_rate, 44100u);
        EXPECT_EQ((*capture)->pre_roll.size(), pre_roll_capacity(44100));
        EXPECT_TRUE((*capture)->samples.empty());
    }
    EXPECT_EQ(app.count("audio-ready"), 1u);

    // Without a HUD window the monitor keeps running but sends no levels.
    app.hud = false;
    std::this_thread::sleep_for(300ms);
    std::size_t frozen = app.count("audio-level");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.count("audio-level"), frozen);
    EXPECT_TRUE(recorder.ready());

    // A HUD whose page does not listen to the levels gets none either, and
    // capture stays ready.
    app.hud = true;
    app.set_unheard("audio-level", true);
    std::this_thread::sleep_for(300ms);
    frozen = app.count("audio-level");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app.count("audio-level"), frozen);
    EXPECT_TRUE(recorder.ready());
    app.set_unheard("audio-level", false);
    ASSERT_TRUE(wait_for([&] { return app.count("audio-level") > frozen; }, 2s));

    // The level line comes at most every 10 s: the first one 10 s after the
    // stream started, and no second one two seconds later.
    ASSERT_NE(log_text().find("] audio monitor ready: device='" + name + "'"), std::string::npos) << log_text();
    ASSERT_TRUE(wait_for([&] { return occurrences(log_text(), "] audio level: rms=") >= 1; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - ready_seen, 9500ms);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(occurrences(log_text(), "] audio level: rms="), 1u);
    EXPECT_NE(log_text().find(" input_seen=true\n"), std::string::npos);
    EXPECT_EQ(app.count("audio-error"), 0u);

    // The sound server dies under the running monitor: capture stops being
    // ready at once (no stale pre-roll is ever sent), the failure is reported
    // once, and the monitor keeps trying to open the input.
    ASSERT_EQ(std::system(("'" + vmic + "' stop '" + vmic_dir + "'").c_str()), 0);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return !recorder.ready(); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
    ASSERT_TRUE(wait_for([&] { return app.count("audio-error") > 0; }, 15s));
    ASSERT_TRUE(wait_for([&] { return occurrences(log_text(), "opening the input again in") >= 2; }, 15s))
        << log_text();
    // A failure is announced when its reason changes (the stream stopped, then
    // no device), not at every retry.
    const std::size_t announced = app.count("audio-error");
    EXPECT_LE(announced, 2u);
    ASSERT_TRUE(wait_for([&] { return occurrences(log_text(), "opening the input again in") >= 3; }, 15s));
    EXPECT_EQ(app.count("audio-error"), announced) << "retries are not announced again";
    EXPECT_FALSE(recorder.ready());
    EXPECT_TRUE((*recorder.capture()->lock())->pre_roll.empty());
    EXPECT_TRUE(recorder.monitor_claimed());

    // The server comes back: so does capture, without restarting anything.
    ASSERT_EQ(std::system(("'" + vmic + "' start '" + vmic_dir + "' >/dev/null").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return app.count("audio-ready") == 2 && recorder.ready(); }, 20s))
        << log_text();
    EXPECT_EQ(occurrences(log_text(), "] audio monitor ready: device='" + name + "'"), 2u);
}

namespace {

/// The recording stream count the sound server sees (`pactl list short source-outputs`).
int source_outputs() {
    FILE* p = popen("pactl list short source-outputs 2>/dev/null | wc -l", "r");
    if (!p) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

/// A sawtooth from -0.8 to 0.8 with a period of `period` samples.
std::vector<float> sawtooth(std::size_t samples, std::size_t period) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = -0.8f + 1.6f * static_cast<float>(i % period) / static_cast<float>(period);
    return out;
}

/// Where each rising ramp of a sawtooth recording crosses zero, to a fraction
/// of a sample: a line fitted to each ramp, away from the wraps (the
/// resampler rings there). With `partial_ends`, also the ramps cut by the
/// recording's start and end, where they are long enough to fit.
std::vector<double> ramp_crossings(const std::vector<float>& x, bool partial_ends = false) {
    constexpr std::size_t ringing = 200, shortest = 1000;
    std::vector<std::size_t> wraps;
    for (std::size_t i = 8; i < x.size(); ++i)
        if (x[i] - x[i - 8] < -0.8f && (wraps.empty() || i - wraps.back() > 100)) wraps.push_back(i);
    std::vector<std::pair<std::size_t, std::size_t>> ramps;
    for (std::size_t w = 0; w + 1 < wraps.size(); ++w) ramps.emplace_back(wraps[w] + ringing, wraps[w + 1] - ringing);
    if (partial_ends && !wraps.empty()) {
        if (wraps.front() >= 2 * ringing + shortest) ramps.emplace(ramps.begin(), ringing, wraps.front() - ringing);
        if (x.size() >= wraps.back() + 2 * ringing + shortest)
            ramps.emplace_back(wraps.back() + ringing, x.size() - ringing);
    }
    std::vector<double> out;
    for (const auto& [lo, hi] : ramps) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const double t = static_cast<double>(i - lo);
            n += 1, sx += t, sy += x[i], sxx += t * t, sxy += t * x[i];
        }
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double intercept = (sy - slope * sx) / n;
        out.push_back(static_cast<double>(lo) - intercept / slope);
    }
    return out;
}

}  // namespace

// Two streams on one PulseAudio microphone: the resting stream (100 ms
// blocks) and, while a recording runs, the live stream; a sawtooth played
// through the microphone shows any sample lost or doubled where the
// recording passes from one to the other.
TEST(AudioHandover, RestingBlocksOfATenthAndASeamlessLiveRecording) {
    const std::string vmic = env("SORVEL_TEST_VMIC");
    const std::string vmic_dir = env("SORVEL_TEST_VMIC_DIR");
    ASSERT_FALSE(vmic.empty() || vmic_dir.empty()) << "run through run_monitor_test.sh";
    // 0.25 s per ramp at 16 kHz: 11025 samples at the server's 44.1 kHz.
    constexpr std::size_t k_period = 4000, k_recorded_period = 11025;
    const auto wav = std::filesystem::path(env("HOME")) / "sawtooth.wav";
    ASSERT_TRUE(write_wav_mono_f32(wav, sawtooth(16000 * 12, k_period), 16000));

    auto& app = *new MicApp;
    app.set_unheard("audio-level", true);  // the monitor ticks four times a second
    auto& recorder = *new Recorder;
    auto& settings = *new Settings;
    ensure_audio_monitor(app, recorder, settings, true);
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); }, 20s)) << log_text();
    EXPECT_EQ(source_outputs(), 1);

    // At rest: about ten blocks a second (the library's default is over thirty).
    auto rest_blocks = [&] { return (*recorder.capture()->lock())->rest_blocks; };
    const auto blocks_before = rest_blocks();
    std::this_thread::sleep_for(3s);
    const double per_second = static_cast<double>(rest_blocks() - blocks_before) / 3.0;
    EXPECT_GE(per_second, 7.0);
    EXPECT_LE(per_second, 13.0);

    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        std::system(("'" + vmic + "' feed '" + vmic_dir + "' '" + wav.string() + "'").c_str());
        fed = true;
    });
    std::this_thread::sleep_for(1500ms);

    std::atomic<bool> watching{true}, ever_unready{false};
    std::thread watcher([&] {
        while (watching) {
            if (!recorder.ready() || !recorder.stream_running()) ever_unready = true;
            std::this_thread::sleep_for(2ms);
        }
    });

    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take == 0 ? "first recording" : "second recording, right after the first");
        std::vector<float> pre_roll;
        {
            auto c = recorder.capture()->lock();
            begin_recording(**c);
            pre_roll = (*c)->pre_roll;
        }
        recorder.signal().notify();
        // The live stream opens at once, not at the next quarter-second tick.
        ASSERT_TRUE(wait_for([&] { return source_outputs() == 2; }, 2s));
        ASSERT_TRUE(wait_for([&] {
            return (*recorder.capture()->lock())->handover.phase == LiveHandover::Phase::live;
        }, 3s));
        // Once handed over, the recording grows by the live stream's small blocks.
        std::size_t largest_step = 0, last = (*recorder.capture()->lock())->samples.size();
        for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
            const std::size_t now = (*recorder.capture()->lock())->samples.size();
            largest_step = std::max(largest_step, now - last);
            last = now;
        }
        EXPECT_GT(largest_step, 0u);
        EXPECT_LT(largest_step, rest_block_frames(44100) / 2);

        std::vector<float> recording;
        {
            auto c = recorder.capture()->lock();
            settle_live_handover(**c);
            (*c)->recording = false;
            recording.swap((*c)->samples);
        }
        recorder.signal().notify();
        ASSERT_TRUE(wait_for([&] { return source_outputs() == 1; }, 2s));

        // The pre-roll comes first, whole; then every ramp is exactly one
        // period long, across the seam too.
        ASSERT_GT(recording.size(), pre_roll.size());
        EXPECT_EQ(pre_roll.size(), pre_roll_capacity(44100));
        EXPECT_TRUE(std::equal(pre_roll.begin(), pre_roll.end(), recording.begin()));
        const auto crossings = ramp_crossings(recording);
        ASSERT_GE(crossings.size(), recording.size() / k_recorded_period - 1);
        EXPECT_LT(crossings.front(), static_cast<double>(pre_roll.size()));
        for (std::size_t i = 1; i < crossings.size(); ++i)
            EXPECT_NEAR(crossings[i] - crossings[i - 1], static_cast<double>(k_recorded_period), 0.25)
                << "ramp ending at sample " << crossings[i] << " of " << recording.size();
        std::this_thread::sleep_for(take == 0 ? 300ms : 0ms);
    }
    {
        // A short press: released soon after the live stream opened, before
        // the resting stream delivered the audio where the live samples
        // start. The recording still has every sample, the ramps cut by its
        // start and end included.
        SCOPED_TRACE("short press");
        std::this_thread::sleep_for(300ms);
        std::vector<float> pre_roll;
        {
            auto c = recorder.capture()->lock();
            begin_recording(**c);
            pre_roll = (*c)->pre_roll;
        }
        recorder.signal().notify();
        ASSERT_TRUE(wait_for([&] {
            return (*recorder.capture()->lock())->handover.phase != LiveHandover::Phase::off;
        }, 2s));
        std::this_thread::sleep_for(40ms);
        auto released = take_released_recording(*recorder.capture());
        recorder.signal().notify();
        ASSERT_TRUE(released) << released.error();
        std::fprintf(stderr, "short press: waited %lld ms (%s), %zu samples\n",
                     static_cast<long long>(released->waited.count()), release_wait_name(released->wait),
                     released->samples.size());
        EXPECT_TRUE(released->wait == ReleaseWait::placed || released->wait == ReleaseWait::not_needed)
            << release_wait_name(released->wait);
        EXPECT_STREQ(placement_name(released->placement), "content");
        const auto& recording = released->samples;
        ASSERT_GT(recording.size(), pre_roll.size());
        EXPECT_TRUE(std::equal(pre_roll.begin(), pre_roll.end(), recording.begin()));
        const auto crossings = ramp_crossings(recording, true);
        ASSERT_GE(crossings.size(), 2u);
        for (std::size_t i = 1; i < crossings.size(); ++i)
            EXPECT_NEAR(crossings[i] - crossings[i - 1], static_cast<double>(k_recorded_period), 0.25)
                << "ramp ending at sample " << crossings[i] << " of " << recording.size();
        ASSERT_TRUE(wait_for([&] { return source_outputs() == 1; }, 2s));
    }
    watching = false;
    watcher.join();
    EXPECT_FALSE(ever_unready) << "capture readiness flickered";
    // The seams were found by the audio itself, not by the streams' clocks.
    ASSERT_TRUE(wait_for([&] { return occurrences(log_text(), "live input stream closed") == 3; }, 2s)) << log_text();
    EXPECT_EQ(occurrences(log_text(), "live input stream closed (hand-over: content, live audio "), 3u) << log_text();
    EXPECT_EQ(occurrences(log_text(), "] live input stream opened in "), 3u) << log_text();
    EXPECT_EQ(app.count("audio-ready"), 1u);
    EXPECT_EQ(app.count("audio-error"), 0u);
    feeder.join();
    EXPECT_TRUE(fed);
}

/// Answers `name` with `args` through the audio commands.
Result<nlohmann::json> audio_command(AppHandle& app, Settings& settings, Recorder& recorder, const std::string& name,
                                     const nlohmann::json& args) {
    Catalogue catalogue;
    register_audio_commands(catalogue, settings, recorder);
    CommandContext ctx{app};
    std::optional<Result<nlohmann::json>> reply;
    dispatch(catalogue, ctx, name, args, [&](Result<nlohmann::json> r) { reply = std::move(r); });
    // Pool and serial commands answer from their worker.
    wait_for([&] { return reply.has_value(); }, 10s);
    return reply ? std::move(*reply) : Result<nlohmann::json>(err("no reply"));
}

TEST(AudioDevices, ListsTheInputsAndOpensTheChosenOne) {
    auto& app = *new MicApp;
    auto& recorder = *new Recorder;
    auto& settings = *new Settings;

    // The microphone (the server's default) and the tone; the speakers'
    // monitor repeats an output and is no input.
    auto listed = audio_command(app, settings, recorder, "audio_devices", nlohmann::json::object());
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::string microphone;
    for (const auto& d : *listed) {
        EXPECT_EQ(d["id"].get<std::string>().find(".monitor"), std::string::npos) << d.dump();
        if (d["id"] == "vmic") microphone = d["name"];
        EXPECT_EQ(d["default"], d["id"] == "vmic") << d.dump();
        EXPECT_EQ(d["selected"], false) << d.dump();
    }
    ASSERT_FALSE(microphone.empty()) << listed->dump();
    EXPECT_NE(listed->dump().find(R"({"default":false,"id":"tone","name":"Tone","selected":false})"), std::string::npos)
        << listed->dump();
    EXPECT_EQ(listed->size(), 2u) << listed->dump();

    // The tone chosen before the monitor starts: it opens the tone, which is heard.
    ASSERT_TRUE(audio_command(app, settings, recorder, "set_audio_device", {{"id", "tone"}}).ok());
    EXPECT_EQ(settings.snapshot().audio_device, std::optional<std::string>("tone"));
    ensure_audio_monitor(app, recorder, settings, true);
    ASSERT_TRUE(wait_for([&] { return app.count("audio-ready") > 0 || app.count("audio-error") > 0; }, 20s));
    ASSERT_EQ(app.count("audio-error"), 0u) << app.payloads("audio-error")[0];
    EXPECT_EQ(app.payloads("audio-ready")[0]["device_name"], "Tone");
    EXPECT_EQ(app.payloads("audio-ready")[0]["device_id"], "tone");
    auto chosen = audio_command(app, settings, recorder, "audio_devices", nlohmann::json::object());
    ASSERT_TRUE(chosen.ok());
    for (const auto& d : *chosen) EXPECT_EQ(d["selected"], d["id"] == "tone") << d.dump();
    std::size_t from = app.count("audio-level");
    EXPECT_TRUE(wait_for([&] { return max_level(app, from) > 0.3f; }, 5s)) << "the tone: " << max_level(app, from);

    // Back to the default while the monitor runs: it opens the quiet microphone at once.
    ASSERT_TRUE(audio_command(app, settings, recorder, "set_audio_device", {{"id", ""}}).ok());
    EXPECT_EQ(settings.snapshot().audio_device, std::nullopt);
    ASSERT_TRUE(wait_for([&] { return app.count("audio-ready") == 2; }, 10s));
    EXPECT_EQ(app.payloads("audio-ready")[1]["device_name"], microphone);
    EXPECT_EQ(app.payloads("audio-ready")[1]["device_id"], "");
    std::this_thread::sleep_for(1500ms);
    from = app.count("audio-level");
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(max_level(app, from), 0.1f) << "the microphone hears silence";
    EXPECT_EQ(app.count("audio-error"), 0u) << "changing the input is no failure";

    // Refused: an input that does not exist, and a name that is no source's.
    for (const char* id : {"unplugged", "tone\" x", "pulse:DEVICE=other"}) {
        auto refused = audio_command(app, settings, recorder, "set_audio_device", {{"id", id}});
        ASSERT_FALSE(refused.ok()) << id;
        EXPECT_TRUE(refused.error() == std::string("no such input device: ") + id ||
                    refused.error() == std::string("not an input device: ") + id) << refused.error();
    }
    EXPECT_EQ(settings.snapshot().audio_device, std::nullopt);

    // A kept choice whose input is gone: the default, and the pages hear of it.
    recorder.choose_input("unplugged");
    ASSERT_TRUE(wait_for([&] { return app.count("audio-ready") == 3; }, 10s));
    EXPECT_EQ(app.payloads("audio-ready")[2]["device_id"], "");
    EXPECT_EQ(app.payloads("audio-ready")[2]["device_name"], microphone);
    ASSERT_EQ(app.count("audio-device-missing"), 1u);
    EXPECT_EQ(app.payloads("audio-device-missing")[0], "unplugged");
    EXPECT_NE(log_text().find("microphone \"unplugged\" is not connected: using the default"), std::string::npos);
}

TEST(AudioMonitorWithoutDevice, ReportsNoInputDeviceOnceAndKeepsLooking) {
    auto& app = *new MicApp;
    auto& recorder = *new Recorder;
    auto& settings = *new Settings;

    ::testing::internal::CaptureStderr();
    ensure_audio_monitor(app, recorder, settings, true);
    ASSERT_TRUE(wait_for([&] { return app.count("audio-error") == 1; }, 30s));
    EXPECT_EQ(app.payloads("audio-error")[0], "no input device found");
    // Back-off: 0.5 s, then 1 s, ...; each retry says so in the log.
    ASSERT_TRUE(wait_for([&] { return occurrences(log_text(), "opening the input again in") >= 3; }, 30s));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log_text().find("audio monitor stopped (no input device found); opening the input again in 500 ms"),
              std::string::npos) << log_text();
    EXPECT_NE(log_text().find("opening the input again in 1000 ms"), std::string::npos) << log_text();
    EXPECT_EQ(app.count("audio-error"), 1u) << "the same failure is reported once";
    EXPECT_TRUE(recorder.monitor_claimed());
    EXPECT_FALSE(recorder.stream_running());
    EXPECT_FALSE(recorder.ready());
    EXPECT_EQ(app.count("audio-ready"), 0u);
    EXPECT_EQ(app.count("audio-level"), 0u);
    expect_no_audio_stack_chatter(err);

    // Already running (retrying): a second start adds no second monitor.
    ensure_audio_monitor(app, recorder, settings, true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app.count("audio-error"), 1u);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
