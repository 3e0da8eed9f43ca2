#pragma once
// The running program's end of `sorvel ptt press|release` (shell/ptt_command.h).

namespace sorvel {

class AppHandle;
struct AppState;

namespace shell {

/// Owns the program's name on the session bus and answers Press and Release
/// from processes of the same user, as a hold of the push-to-talk key.
/// Main thread; lives for the process.
void serve_ptt_commands(AppHandle& app, AppState& state);

}  // namespace shell
}  // namespace sorvel
