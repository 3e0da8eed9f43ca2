#pragma once
// The always-open microphone.

namespace sorvel {

class AppHandle;
struct AppState;

/// Starts the audio monitor thread unless one runs. Without `force`, does
/// nothing but log while onboarding is incomplete.
void ensure_audio_monitor(AppHandle& app, AppState& state, bool force);
/// True when the input stream runs and at least one block has arrived.
bool audio_capture_ready(AppState& state);

}  // namespace sorvel
