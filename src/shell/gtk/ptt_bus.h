#pragma once
// The running program's end of `sorvel ptt press|release` (shell/ptt_command.h).

#include <functional>

namespace sorvel {

class AppHandle;

namespace shell {

/// One sample of the command line's hold (down on Press) against its latch.
using PttSample = std::function<void(AppHandle&, bool down, bool& held)>;

/// Owns the program's name on the session bus and answers Press and Release
/// from processes of the same user, as a hold of the push-to-talk key.
/// Main thread; lives for the process.
void serve_ptt_commands(AppHandle& app, PttSample sample);

}  // namespace shell
}  // namespace sorvel
