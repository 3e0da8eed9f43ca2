#include "input/shortcuts.h"

#include <vector>

#include "app/app_state.h"
#include "app/log.h"
#include "platform/keyboard.h"
#include "services/dashboard.h"
#include "shell/app_handle.h"

namespace sorvel {

void on_ptt_shortcut(AppHandle& app, KeyEdge edge) {
    if (edge == KeyEdge::Pressed) {
        log_event("ptt-start via global shortcut");
        app.emit("ptt-start", false);
    } else {
        log_event("ptt-stop via global shortcut");
        app.emit("ptt-stop", nullptr);
    }
}

void ensure_ptt_shortcuts(AppHandle& app, AppState& state) {
    if (!onboarding_done(state)) {
        log_event("ptt shortcuts deferred — onboarding incomplete");
        return;
    }
    bool expected = false;
    if (!state.shortcuts_registered.compare_exchange_strong(expected, true)) return;

    const std::vector<Hotkey> shortcuts{
        {"space", false, true},  // Alt+Space
        {"space", true, true},   // Control+Alt+Space
    };
    // The grab thread answers each grab before the next is asked for; the
    // caller (the main thread at start-up) only waits for that answer.
    for (const Hotkey& hotkey : shortcuts) {
        Status grabbed = grab_hotkey(hotkey, [&app](KeyEdge edge) { on_ptt_shortcut(app, edge); });
        if (!grabbed) {
            log_event("failed to register push-to-talk shortcuts: " + grabbed.error());
            app.emit("shortcut-error", grabbed.error());
            return;
        }
    }
}

}  // namespace sorvel
