#pragma once
// Push-to-talk from the command line: `sorvel ptt press` / `sorvel ptt release`
// in a second process reach the running one over the session bus, so that a
// compositor's key bindings can drive dictation where no program sees another
// program's keys. The running program's side is in gtk/ptt_bus.h.
#include <string>
#include <vector>

namespace sorvel::shell {

/// Where the running program answers on the session bus (its bus name is the
/// bundle id).
inline constexpr const char* ptt_object_path = "/app/sorvel/desktop";
inline constexpr const char* ptt_interface = "app.sorvel.desktop.PushToTalk";
/// The program's own calls: a second launch asks for the main window.
inline constexpr const char* program_interface = "app.sorvel.desktop.Program";
/// The history: `sorvel history`, `sorvel retype [N]`, `sorvel retry [N]`.
inline constexpr const char* history_interface = "app.sorvel.desktop.History";
/// The error a refused press is answered with; its message is the reason.
inline constexpr const char* ptt_refused_error = "app.sorvel.desktop.Error.NotStarted";

/// The second process: sends `press` or `release` to the running program.
/// Answers the exit status: 0 when delivered (a press: a dictation started),
/// 1 (with the reason on standard error) when no Sorvel runs on this session
/// bus, a press could not start a dictation (no microphone, another one under
/// way) or the call failed, 2 for another action.
int send_ptt_command(const std::string& action);

/// The second process: `history [--json]` prints the running program's
/// history (newest first: "N  time  status  text", or its JSON array),
/// `retype [N]` types entry N (default 1, the newest) into the focused
/// window, `retry [N]` sends its kept recording again and types the result.
/// 0 when done; 1 with the reason on standard error; 2 for a wrong usage.
int send_history_command(const std::vector<std::string>& args);

}  // namespace sorvel::shell
