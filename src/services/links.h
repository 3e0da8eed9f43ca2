#pragma once
// The account server health probe and the opening of links and settings panels.
#include <string>
#include <vector>

#include "platform/permissions.h"
#include "util/result.h"

namespace sorvel {

/// True when the server at `base_url` answers a GraphQL probe with a status
/// below 500 within 6 s; every failure reads as false.
bool server_health(const std::string& base_url);
/// Opens an "https://", "http://" or "x-apple." URL; anything else is "blocked url scheme".
Status open_url(const std::string& url);
/// Hands `url` to xdg-open (through PATH) without waiting for it.
Status open_external(const std::string& url);
/// Opens the first installed settings panel for `pane`; else the opener's error.
Status open_settings_panel(PrivacyPane pane);
/// Starts `argv` (argv[0] looked up through PATH) with the standard streams
/// inherited, without waiting; the child is reaped when it ends. The error is
/// the system's description of the start failure.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace sorvel
