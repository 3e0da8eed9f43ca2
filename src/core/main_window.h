#pragma once

namespace sorvel {

class AppHandle;

/// Un-minimises, shows and focuses the main window (each step's failure is
/// ignored), then brings it in front of other applications on the main thread.
void show_main_window(AppHandle& app);

}  // namespace sorvel
