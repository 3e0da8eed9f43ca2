#pragma once
// The global push-to-talk shortcuts: Alt+Space and Control+Alt+Space.

namespace sorvel {

class AppHandle;
struct AppState;
enum class KeyEdge;

/// Registers the push-to-talk shortcuts once per run, after onboarding is
/// complete: X key grabs in an X session, the desktop's global shortcuts
/// portal (asked on a thread of its own, answering later) in a Wayland one.
/// A failure is logged and emitted as "shortcut-error" with its reason.
void ensure_ptt_shortcuts(AppHandle& app, AppState& state);

/// The one handler of both shortcuts: a press logs and emits "ptt-start", a release "ptt-stop".
void on_ptt_shortcut(AppHandle& app, KeyEdge edge);

}  // namespace sorvel
