// `sorvel ptt press` to "ptt-start": the `sorvel` command started as a new
// process, as a compositor's key binding starts it, its call over the session
// bus, and the running program's side (serve_program_bus, the code Sorvel
// runs) up to the emitted event. Needs a session bus (bench/run-all.sh
// provides one).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "audio/recorder.h"
#include "input/push_to_talk.h"
#include "shell/gtk/ptt_bus.h"
#include "support/fake_app.h"
#include "support/fresh_capture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

/// Wakes the benchmark when an event is emitted.
class WatchedApp : public sorvel::test_support::FakeApp {
public:
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        FakeApp::emit(event, payload);
        {
            std::lock_guard<std::mutex> lock(m_seen_mutex);
            m_last = {event, Clock::now()};
        }
        m_seen.notify_all();
    }
    /// When `event` was emitted, waiting up to two seconds for it.
    std::optional<Clock::time_point> wait_for(const std::string& event) {
        std::unique_lock<std::mutex> lock(m_seen_mutex);
        if (!m_seen.wait_for(lock, std::chrono::seconds(2), [&] { return m_last.first == event; })) return std::nullopt;
        m_last.first.clear();
        return m_last.second;
    }

private:
    std::mutex m_seen_mutex;
    std::condition_variable m_seen;
    std::pair<std::string, Clock::time_point> m_last;
};

/// Runs `sorvel ptt ACTION`; answers its exit status.
int run_command(const char* action) {
    char* argv[] = {const_cast<char*>("sorvel"), const_cast<char*>("ptt"), const_cast<char*>(action), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, SORVEL_COMMAND, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_PttCommandToStart(benchmark::State& state) {
    static WatchedApp app;
    static sorvel::Recorder recorder;
    static sorvel::PushToTalk ptt(recorder);
    recorder.set_stream_running(true);
    sorvel::test_support::keep_capture_fresh(recorder);
    if (auto guard = recorder.capture()->lock()) (*guard)->sample_rate = 48000;
    // The running program's side: its own main loop, as in Sorvel's main thread.
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            g_idle_add(+[](gpointer) -> gboolean {
                if (sorvel::shell::claim_program_name() != sorvel::shell::NameClaim::owned) return G_SOURCE_REMOVE;
                sorvel::shell::serve_program_bus(
                    app,
                    [](sorvel::AppHandle& a, bool down) -> sorvel::Status {
                        if (down) ptt.press(a, sorvel::PttSource::command_line);
                        else ptt.release(a, sorvel::PttSource::command_line);
                        return sorvel::ok_status();
                    },
                    [](sorvel::AppHandle&) {},
                    [](const std::string&, const nlohmann::json&,
                       std::function<void(sorvel::Result<nlohmann::ordered_json>)> done) {
                        done(sorvel::err("no history in this benchmark"));
                    });
                return G_SOURCE_REMOVE;
            }, nullptr);
            g_main_loop_run(g_main_loop_new(nullptr, FALSE));
        }).detach();
    });
    // Until the bus name is ours, the command answers 1.
    for (int i = 0; i < 100 && run_command("release") != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (run_command("release") != 0) {
        state.SkipWithError("no session bus, or the push-to-talk name was not acquired");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        std::thread press([] { run_command("press"); });
        std::optional<Clock::time_point> started = app.wait_for("ptt-start");
        press.join();
        if (!started) {
            state.SkipWithError("no ptt-start");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*started - start).count());
        run_command("release");
        if (!app.wait_for("ptt-stop")) {
            state.SkipWithError("no ptt-stop");
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_PttCommandToStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
