#pragma once
// Which display system the windows and the typing go through. One program
// serves both: the native Wayland backend where the compositor can host the
// HUD as a layer surface, X11 (or XWayland) everywhere else.
#include <optional>
#include <string>

namespace sorvel::platform {

enum class DisplayBackend { x11, wayland };

/// What a Wayland compositor offers its clients, as far as Sorvel cares.
struct WaylandFeatures {
    bool layer_shell = false;       ///< zwlr_layer_shell_v1: the HUD can be an overlay surface
    bool input_method = false;      ///< zwp_input_method_manager_v2: exact Unicode typing
    bool virtual_keyboard = false;  ///< zwp_virtual_keyboard_manager_v1: typing as keys
    bool seat = false;              ///< a wl_seat to type on
};

/// Connects anew to the session's Wayland display ($WAYLAND_DISPLAY, or
/// "wayland-0" when $XDG_SESSION_TYPE says wayland) and lists what it offers;
/// nothing when no Wayland display answers.
std::optional<WaylandFeatures> probe_wayland_display();

/// The backend for this session: Wayland when a Wayland display answers and
/// offers layer-shell, else X11.
DisplayBackend choose_display_backend();

/// "wayland" or "x11".
const char* backend_name(DisplayBackend backend);

/// The backend the windows were opened on (X11 until `set_display_backend`).
DisplayBackend display_backend();
void set_display_backend(DisplayBackend backend);

}  // namespace sorvel::platform
