#pragma once
// Speaking to the headless sway that with_sway.sh starts ($SWAYSOCK).
#include <chrono>
#include <string>
#include <thread>

#include "integration/input/x_session.h"

namespace sorvel::test_support {

/// Runs one sway command; true when sway accepted it.
inline bool sway(const std::string& command) { return run({"swaymsg", command}).status == 0; }

/// Gives the keyboard focus to the window titled `title` once sway knows it.
inline bool focus_window(const std::string& title) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (sway("[title=\"" + title + "\"] focus")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace sorvel::test_support
