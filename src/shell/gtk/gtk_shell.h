#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows from the window table,
// pages from the embedded bundle under sorvel://localhost/, the page bridge,
// events, main-thread tasks and the tray.

#include <functional>

#include "util/result.h"

namespace sorvel {

class AppHandle;
class Catalogue;

namespace shell {

struct Options {
    bool automation = false;  ///< let WebKitWebDriver control both web views
};

/// The shell's own steps of the start-up sequence, handed to the program's setup.
struct SetupHooks {
    std::function<Status()> build_tray;
    std::function<void()> install_main_close_handler;
};

/// What the program hands the shell.
struct Wiring {
    /// Fills the catalogue the pages call into.
    std::function<void(Catalogue&)> register_commands;
    /// The start-up sequence, run once when the event loop is ready; an error ends the process.
    std::function<Status(AppHandle&, const SetupHooks&)> setup;
    /// One press (down) or release of `sorvel ptt press|release`; an error
    /// is the reason a press could not start a dictation.
    std::function<Status(AppHandle&, bool down)> ptt_sample;
};

/// Builds the application, runs the event loop and answers the exit status.
/// `wiring`'s functions are called on the main thread.
int run(const Options& options, Wiring wiring);

}  // namespace shell
}  // namespace sorvel
