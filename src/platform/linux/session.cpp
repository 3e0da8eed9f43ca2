/*
 * Tells callers the platform, and from environment variables the session type and desktop.
 */
#include "platform/session.h"

#include "util/env.h"

namespace sorvel {

std::string platform_name() { return "linux"; }

// With neither variable set it answers "x11", even where no display exists.
std::string display_session_name() {
    if (!env_or("WAYLAND_DISPLAY", "").empty() || env_or("XDG_SESSION_TYPE", "") == "wayland") return "wayland";
    return "x11";
}

// Case-sensitive substring search, so a list such as "a:KDE" gives "kde".
std::string desktop_name() {
    return env_or("XDG_CURRENT_DESKTOP", "").find("KDE") != std::string::npos ? "kde" : "";
}

}  // namespace sorvel
