#pragma once
// Which platform and desktop session this process runs in, as the pages
// need it to name the platform's own keys, settings and steps.
#include <string>

namespace sorvel {

/// The operating system this build drives: "linux" (a macOS build answers "macos").
std::string platform_name();
/// The kind of desktop session: "wayland" when the session says so
/// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland"), else "x11".
/// Read afresh on every call.
std::string display_session_name();
/// The desktop where the pages must speak of its own settings: "kde" in a KDE
/// Plasma session ($XDG_CURRENT_DESKTOP names KDE), else "". Read afresh.
std::string desktop_name();

}  // namespace sorvel
