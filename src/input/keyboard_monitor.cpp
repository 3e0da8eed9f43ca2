#include "input/keyboard_monitor.h"

#include <chrono>
#include <string>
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
    if (!keyboard->watch_key_events()) {
        log_event("alt key monitor: sampling every 20 ms (no XInput 2)");
        for (;;) {
            std::this_thread::sleep_for(sample_period);
            apply_alt_sample(app, state, keyboard->alt_down(), held);
        }
    }
    // Nothing runs between key events, except while Alt is down and capture
    // was not ready: then the hold is sampled as above until it starts or ends.
    log_event("alt key monitor: raw key events");
    bool waiting_for_capture = false;
    for (;;) {
        keyboard->wait_key_event(waiting_for_capture ? static_cast<int>(sample_period.count()) : -1);
        const bool down = keyboard->alt_down();
        apply_alt_sample(app, state, down, held);
        waiting_for_capture = down && !held;
    }
}

}  // namespace

void apply_ptt_sample(AppHandle& app, AppState& state, bool down, bool& held, const char* source) {
    if (!down) {
        if (held) {
            log_event(std::string("ptt-stop via ") + source);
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
    log_event(std::string("ptt-start via ") + source);
    app.emit("ptt-start", false);
    held = true;
}

void apply_alt_sample(AppHandle& app, AppState& state, bool alt_down, bool& held) {
    apply_ptt_sample(app, state, alt_down, held, "option polling");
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
