/*
 * Registers the push-to-talk shortcuts with the desktop portal or as X key grabs, and feeds their
 * edges to PushToTalk. ensure_ptt_shortcuts claims the registration once, then takes one of the
 * two routes; flags.bound is set on success, and a failure is reported instead. The callbacks keep
 * references to the application, the flags and PushToTalk, which must therefore outlive them.
 */
#include "input/shortcuts.h"

#include <vector>

#include "core/log.h"
#include "input/push_to_talk.h"
#include "core/settings.h"
#include "platform/global_shortcuts.h"
#include "platform/keyboard.h"
#include "platform/session.h"
#include "core/app_handle.h"

namespace sorvel {

// Both shortcuts share one source and so one hold: pressing the second while the first owns the
// dictation counts as a repeat.
void on_ptt_shortcut(AppHandle& app, PushToTalk& ptt, KeyEdge edge) {
    if (edge == KeyEdge::Pressed) ptt.press(app, PttSource::shortcut);
    else ptt.release(app, PttSource::shortcut);
}

namespace {

void report_failure(AppHandle& app, const std::string& error) {
    log_event("failed to register push-to-talk shortcuts: " + error);
    app.emit("shortcut-error", error);
}

/// In a Wayland session no client may grab keys: the desktop binds them.
void bind_through_portal(AppHandle& app, ShortcutFlags& flags, PushToTalk& ptt) {
    bind_global_shortcuts(
        {{"ptt", "Push to talk", "ALT+space"}, {"ptt-control", "Push to talk (with Control)", "CTRL+ALT+space"}},
        [&app, &ptt](const std::string&, KeyEdge edge) { on_ptt_shortcut(app, ptt, edge); },
        [&app, &flags](Result<std::vector<BoundShortcut>> bound) {
            // On failure flags.bound stays false, so the keyboard watcher goes on handling these
            // shortcuts itself.
            if (!bound) return report_failure(app, bound.error());
            flags.bound = true;
            std::string said;
            // With a trigger for the first only, this gives "ptt (Alt+Space), ptt-control".
            for (const BoundShortcut& s : *bound)
                said += (said.empty() ? "" : ", ") + s.id + (s.trigger.empty() ? "" : " (" + s.trigger + ")");
            log_event("push-to-talk shortcuts bound by the desktop: " + said);
        });
}

}  // namespace

void ensure_ptt_shortcuts(AppHandle& app, Settings& settings, ShortcutFlags& flags, PushToTalk& ptt) {
    // Tested before the flag is claimed, so a call after onboarding can still register.
    if (!settings.onboarding_complete()) {
        log_event("ptt shortcuts deferred — onboarding incomplete");
        return;
    }
    bool expected = false;
    // The atomic exchange lets one caller through even when two arrive together.
    if (!flags.registered.compare_exchange_strong(expected, true)) return;

    if (display_session_name() == "wayland") return bind_through_portal(app, flags, ptt);

    const std::vector<Hotkey> shortcuts{
        {"space", false, true},  // Alt+Space
        {"space", true, true},   // Control+Alt+Space
    };
    // The grab thread answers each grab before the next is asked for; the
    // caller (the main thread at start-up) only waits for that answer.
    for (const Hotkey& hotkey : shortcuts) {
        Status grabbed = grab_hotkey(hotkey, [&app, &ptt](KeyEdge edge) { on_ptt_shortcut(app, ptt, edge); });
        if (!grabbed) return report_failure(app, grabbed.error());
    }
    flags.bound = true;
}

}  // namespace sorvel
