#pragma once
// The global push-to-talk shortcuts: Alt+Space and Control+Alt+Space.

#include <atomic>

namespace sorvel {

class AppHandle;
class PushToTalk;
class Settings;
enum class KeyEdge;

/// The shortcuts' one-shot flags, shared by their registration and the
/// keyboard watcher.
struct ShortcutFlags {
    /// Set by the first registration; later ones do nothing.
    std::atomic<bool> registered{false};
    /// Set once Alt+Space and Control+Alt+Space are reported by X key grabs or
    /// by the desktop's global shortcuts: the keyboard watcher leaves them alone then.
    std::atomic<bool> bound{false};
};

/// Registers the push-to-talk shortcuts once per run, after onboarding is
/// complete: X key grabs in an X session, the desktop's global shortcuts
/// portal (asked on a thread of its own, answering later) in a Wayland one.
/// A failure is logged and emitted as "shortcut-error" with its reason.
void ensure_ptt_shortcuts(AppHandle& app, Settings& settings, ShortcutFlags& flags, PushToTalk& ptt);

/// The one handler of both shortcuts: their press and release, as the
/// shortcut source of push-to-talk.
void on_ptt_shortcut(AppHandle& app, PushToTalk& ptt, KeyEdge edge);

}  // namespace sorvel
