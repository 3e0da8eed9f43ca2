#pragma once
// Typing through the desktop's RemoteDesktop portal, where the compositor
// offers neither the input method nor the virtual keyboard (GNOME). The user
// consents once in the desktop's dialog; the restore token the portal then
// hands out spares the dialog next time. One session serves the whole run.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace sorvel::platform::wayland {

/// True when the portal on the session bus offers RemoteDesktop.
bool remote_desktop_available();

/// True once this process has a session, or when a restore token is stored.
bool remote_desktop_consented();

/// Starts the session unless one runs: CreateSession, SelectDevices (the
/// keyboard, persisting, with the stored restore token) and Start, whose
/// answer may wait for the user's consent (at most 5 minutes). Keeps the new
/// restore token; a stored token the portal rejects is dropped and consent
/// asked again.
Status start_remote_desktop();

/// Types `text` (characters that all have a keysym) as keysym presses and
/// releases, a Shift press and release first; starts the session if none
/// runs, and once more when the portal has ended it.
Status type_with_remote_desktop(const std::u32string& text);

/// remote-desktop.token in the configuration directory (mode 0600).
std::optional<std::filesystem::path> restore_token_path();

}  // namespace sorvel::platform::wayland
