#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "app/store.h"
#include "util/result.h"

namespace sorvel {

class AppHandle;
struct AppState;

/// The shell's own steps of the start-up sequence.
struct SetupHooks {
    std::function<Status()> build_tray;
    std::function<void()> install_main_close_handler;
};

/// The start-up sequence, run once on the main thread when the event loop is
/// ready: store, HUD overlay, tray, main window, background workers, and the
/// microphone and shortcuts once onboarding is complete. An error ends the process.
Status run_setup(AppHandle& app, AppState& state, const SetupHooks& hooks);

}  // namespace sorvel
