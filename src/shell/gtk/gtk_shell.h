#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows from the window table,
// pages from the embedded bundle under sorvel://localhost/, the page bridge,
// events, main-thread tasks and the tray.

namespace sorvel {

struct AppState;

namespace shell {

struct Options {
    bool automation = false;  ///< let WebKitWebDriver control both web views
};

/// Builds the application, runs the event loop and answers the exit status.
int run(AppState& state, const Options& options);

}  // namespace shell
}  // namespace sorvel
