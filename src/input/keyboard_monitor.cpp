#include "input/keyboard_monitor.h"

#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "input/evdev_watcher.h"
#include "input/push_to_talk.h"
#include "input/shortcuts.h"
#include "platform/keyboard.h"
#include "platform/session.h"
#include "platform/user_activity.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

constexpr int retry_period_ms = 20;

bool started_dictation(KeyMonitorParts& parts, const PushToTalk::PressAnswer& answer) {
    if (answer.pressed == PushToTalk::Pressed::started && parts.key.get().is_alt && parts.mask_alt_release) {
        if (Status masked = parts.mask_alt_release(); !masked)
            log_event("the Alt release may open a menu bar: " + masked.error());
    }
    return answer.pressed == PushToTalk::Pressed::waiting;
}

/// Feeds one batch of events to the tracker (following a change of the
/// chosen key first) and applies the edges. `sees_every_press`: the source
/// hears every key and button of the session, so its count of the user's
/// presses tells typing whether a caret may have moved.
template <typename Read>
void run_loop(KeyMonitorParts& parts, PttKeyTracker& tracker, bool sees_every_press, Read read) {
    bool waiting = false;
    for (;;) {
        if (sees_every_press) platform::note_user_presses(tracker.other_presses());
        std::vector<PttEdge> edges = read(waiting ? retry_period_ms : -1);
        if (sees_every_press) platform::note_user_presses(tracker.other_presses());
        if (&parts.key.get() != &tracker.key()) tracker.set_key(parts.key.get());
        if (!edges.empty()) waiting = apply_key_edges(parts, edges, waiting);
        else if (waiting) waiting = tracker.holding() && retry_key_hold(parts);
    }
}

void run_keyboard_monitor(KeyMonitorParts parts) {
    name_this_thread("sorvel-alt-key");
    // In a Wayland session the X server (XWayland) sees keys only while one of
    // its windows has the focus: there the keyboard devices are read, where
    // this user may (the input group). An X session keeps the X keyboard,
    // which also sees keys that remote-desktop servers and tools inject.
    if (display_session_name() == "wayland" && readable_keyboard_exists()) {
        EvdevWatcher watcher("/dev/input", open_evdev_keys_or_buttons);
        watcher.start();
        log_event("alt key monitor: keyboard devices (" + std::to_string(watcher.device_count()) + ")");
        PttKeyTracker& tracker = watcher.tracker();
        run_loop(parts, tracker, true, [&](int timeout_ms) { return watcher.wait(timeout_ms); });
        return;
    }
    Result<KeyboardState> keyboard = KeyboardState::open();
    if (!keyboard) {
        log_event("alt key monitor stopped: " + keyboard.error());
        return;
    }
    const bool raw_events = keyboard->watch_key_events();
    log_event(raw_events ? "alt key monitor: raw key events" : "alt key monitor: sampling every 20 ms (no XInput 2)");
    PttKeyTracker tracker(parts.key.get());
    // Under Wayland the X server hears keys only while its own windows have
    // the focus; sampling misses quick presses.
    const bool sees_every_press = raw_events && display_session_name() != "wayland";
    run_loop(parts, tracker, sees_every_press, [&](int timeout_ms) {
        std::vector<PttEdge> edges;
        for (const InputEvent& event : keyboard->read_key_events(timeout_ms))
            for (PttEdge& edge : tracker.feed(0, event)) edges.push_back(std::move(edge));
        return edges;
    });
}

}  // namespace

bool apply_key_edges(KeyMonitorParts& parts, const std::vector<PttEdge>& edges, bool waiting) {
    const bool reported_elsewhere = parts.shortcuts.bound.load();
    for (const PttEdge& edge : edges) {
        switch (edge.kind) {
        case PttKeyEdge::shortcut_pressed:
        case PttKeyEdge::shortcut_released:
            if (!reported_elsewhere)
                on_ptt_shortcut(parts.app, parts.ptt,
                                edge.kind == PttKeyEdge::shortcut_pressed ? KeyEdge::Pressed : KeyEdge::Released);
            break;
        case PttKeyEdge::key_down:
            waiting = started_dictation(parts, parts.ptt.press(parts.app, PttSource::key));
            break;
        case PttKeyEdge::key_up:
            waiting = false;
            parts.ptt.release(parts.app, PttSource::key);
            break;
        case PttKeyEdge::chord:
            waiting = false;
            parts.ptt.chord(parts.app, PttSource::key, edge.chord);
            break;
        }
    }
    return waiting;
}

bool retry_key_hold(KeyMonitorParts& parts) {
    return started_dictation(parts, parts.ptt.press(parts.app, PttSource::key));
}

Status start_keyboard_monitor(KeyMonitorParts parts) {
    try {
        std::thread(run_keyboard_monitor, std::move(parts)).detach();
    } catch (const std::system_error&) {
        return err("failed to spawn thread");
    }
    return ok_status();
}

}  // namespace sorvel
