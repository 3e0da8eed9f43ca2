#pragma once
// The global push-to-talk shortcuts.

namespace sorvel {

class AppHandle;
struct AppState;

/// Registers the push-to-talk shortcuts once per run, after onboarding is complete.
void ensure_ptt_shortcuts(AppHandle& app, AppState& state);

}  // namespace sorvel
