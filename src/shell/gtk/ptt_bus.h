#pragma once
// Push-to-talk from the command line: `sorvel ptt press` / `sorvel ptt release`
// in a second process reach the running one over the session bus, so that a
// compositor's key bindings can drive dictation where no program sees another
// program's keys.
#include <string>

namespace sorvel {

class AppHandle;
struct AppState;

namespace shell {

/// Owns the program's name on the session bus and answers Press and Release
/// from processes of the same user, as a hold of the push-to-talk key.
/// Main thread; lives for the process.
void serve_ptt_commands(AppHandle& app, AppState& state);

/// The second process: sends `press` or `release` to the running program.
/// Answers the exit status: 0 when delivered, 1 (with the reason on standard
/// error) when no Sorvel runs on this session bus or the call failed.
int send_ptt_command(const std::string& action);

}  // namespace shell
}  // namespace sorvel
