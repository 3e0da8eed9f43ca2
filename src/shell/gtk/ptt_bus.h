#pragma once
// The running program on the session bus: its name (one program per
// session), `sorvel ptt press|release` (shell/ptt_command.h) and a second
// launch asking it to show its main window.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

class AppHandle;

namespace shell {

/// One press (down) or release of the command line's push-to-talk; an
/// error is the reason a press could not start a dictation.
using PttSample = std::function<Status(AppHandle&, bool down)>;

/// Runs one of the program's commands with JSON arguments; `done` gets its
/// answer on the main thread.
using RunCommand = std::function<void(const std::string& name, const nlohmann::json& args,
                                      std::function<void(Result<nlohmann::ordered_json>)> done)>;

enum class NameClaim {
    owned,   ///< this process is the program of this session
    taken,   ///< another process of this session holds the name
    no_bus,  ///< no session bus: the program runs without its bus services
};

/// Claims the program's name (the bundle id) on the session bus, before
/// anything is shown. Any thread, once.
NameClaim claim_program_name();

/// Asks the process that holds the name to show its main window; answers
/// the error text when it could not be asked or did not answer.
Status ask_running_program_to_show();

/// After claim_program_name answered `owned`: answers Press, Release,
/// ShowMainWindow and the history's List, Retype and Retry (through `run`)
/// from processes of the same user. Main thread; lives for the process.
void serve_program_bus(AppHandle& app, PttSample sample, std::function<void(AppHandle&)> show_main, RunCommand run);

}  // namespace shell
}  // namespace sorvel
