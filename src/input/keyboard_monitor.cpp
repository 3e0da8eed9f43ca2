#include "input/keyboard_monitor.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "audio/recorder.h"
#include "input/evdev_watcher.h"
#include "input/shortcuts.h"
#include "platform/keyboard.h"
#include "platform/session.h"
#include "core/app_handle.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

constexpr std::chrono::milliseconds sample_period{20};

/// Push-to-talk from the keyboard devices: Alt on any keyboard, whichever
/// window (X11 or Wayland) has the focus, and the shortcuts (see apply_watcher_edges).
void run_evdev_monitor(AppHandle& app, Recorder& recorder, const ShortcutFlags& shortcuts, EvdevWatcher& watcher) {
    log_event("alt key monitor: keyboard devices (" + std::to_string(watcher.device_count()) + ")");
    bool held = false;
    for (;;) {
        // While Alt is down and capture was not ready, the hold is sampled
        // every 20 ms until it starts or ends, as the X11 monitor does.
        const bool waiting_for_capture = watcher.alt_down() && !held;
        std::vector<PttKeyEdge> edges = watcher.wait(waiting_for_capture ? static_cast<int>(sample_period.count()) : -1);
        apply_watcher_edges(app, recorder, shortcuts, edges, held);
        if (edges.empty() && waiting_for_capture) apply_alt_sample(app, recorder, true, held);
    }
}

void run_keyboard_monitor(AppHandle& app, Recorder& recorder, const ShortcutFlags& shortcuts) {
    name_this_thread("sorvel-alt-key");
    // In a Wayland session the X server (XWayland) sees keys only while one of
    // its windows has the focus: there the keyboard devices are read, where
    // this user may (the input group). An X session keeps the X keyboard,
    // which also sees keys that remote-desktop servers and tools inject.
    EvdevWatcher watcher("/dev/input", open_evdev_keyboard);
    if (display_session_name() == "wayland" && watcher.start() > 0) {
        run_evdev_monitor(app, recorder, shortcuts, watcher);
        return;
    }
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
            apply_alt_sample(app, recorder, keyboard->alt_down(), held);
        }
    }
    // Nothing runs between key events, except while Alt is down and capture
    // was not ready: then the hold is sampled as above until it starts or ends.
    log_event("alt key monitor: raw key events");
    bool waiting_for_capture = false;
    for (;;) {
        keyboard->wait_key_event(waiting_for_capture ? static_cast<int>(sample_period.count()) : -1);
        const bool down = keyboard->alt_down();
        apply_alt_sample(app, recorder, down, held);
        waiting_for_capture = down && !held;
    }
}

}  // namespace

void apply_ptt_sample(AppHandle& app, Recorder& recorder, bool down, bool& held, const char* source) {
    if (!down) {
        if (held) {
            log_event(std::string("ptt-stop via ") + source);
            app.emit("ptt-stop", nullptr);
            held = false;
        }
        return;
    }
    if (held) return;
    if (!recorder.ready()) {
        app.emit("audio-not-ready", nullptr);
        return;
    }
    log_event(std::string("ptt-start via ") + source);
    app.emit("ptt-start", false);
    held = true;
}

void apply_watcher_edges(AppHandle& app, Recorder& recorder, const ShortcutFlags& shortcuts,
                         const std::vector<PttKeyEdge>& edges, bool& held) {
    const bool reported_elsewhere = shortcuts.bound.load();
    for (PttKeyEdge edge : edges) {
        if (edge == PttKeyEdge::shortcut_pressed || edge == PttKeyEdge::shortcut_released) {
            if (!reported_elsewhere) on_ptt_shortcut(app, edge == PttKeyEdge::shortcut_pressed ? KeyEdge::Pressed : KeyEdge::Released);
            continue;
        }
        apply_alt_sample(app, recorder, edge == PttKeyEdge::alt_down, held);
    }
}

void apply_alt_sample(AppHandle& app, Recorder& recorder, bool alt_down, bool& held) {
    apply_ptt_sample(app, recorder, alt_down, held, "option polling");
}

Status start_keyboard_monitor(AppHandle& app, Recorder& recorder, const ShortcutFlags& shortcuts) {
    try {
        std::thread(run_keyboard_monitor, std::ref(app), std::ref(recorder), std::cref(shortcuts)).detach();
    } catch (const std::system_error&) {
        return err("failed to spawn thread");
    }
    return ok_status();
}

}  // namespace sorvel
