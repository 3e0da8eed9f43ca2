#include "input/keyboard_monitor.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/app_state.h"
#include "app/log.h"
#include "audio/monitor.h"
#include "platform/keyboard.h"
#include "shell/app_handle.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

constexpr std::chrono::milliseconds sample_period{20};

void run_keyboard_monitor(AppHandle& app, AppState& state) {
    name_this_thread("sorvel-alt-key");
    Result<KeyboardState> keyboard = KeyboardState::open();
    if (!keyboard) {
        log_event("alt key monitor stopped: " + keyboard.error());
        return;
    }
    bool held = false;
    for (;;) {
        std::this_thread::sleep_for(sample_period);
        apply_alt_sample(app, state, keyboard->alt_down(), held);
    }
}

}  // namespace

void apply_alt_sample(AppHandle& app, AppState& state, bool alt_down, bool& held) {
    if (!alt_down) {
        if (held) {
            log_event("ptt-stop via option polling");
            app.emit("ptt-stop", nullptr);
            held = false;
        }
        return;
    }
    if (held) return;
    if (!audio_capture_ready(state)) {
        app.emit("audio-not-ready", nullptr);
        return;
    }
    log_event("ptt-start via option polling");
    app.emit("ptt-start", false);
    held = true;
}

Status start_keyboard_monitor(AppHandle& app, AppState& state) {
    try {
        std::thread(run_keyboard_monitor, std::ref(app), std::ref(state)).detach();
    } catch (const std::system_error&) {
        return err("failed to spawn thread");
    }
    return ok_status();
}

}  // namespace sorvel
