#pragma once
// The HUD's overlay panel settings. On X11: no decorations, transparent (RGBA
// visual), kept above, on every workspace, out of the task bar and pager,
// never focused, click-through (empty input shape), shown without activation.
// On a Wayland compositor with layer-shell: an overlay layer surface anchored
// to the bottom edge, without keyboard, click-through. Main thread only.
#include <gtk/gtk.h>

namespace sorvel {

/// Settings that only count before the window is realized (RGBA visual,
/// notification type hint), then everything hud_overlay_apply sets except
/// showing. Call once, right after gtk_window_new, before realize or show.
void hud_overlay_prepare(GtkWindow* window);

/// Applies the overlay settings again and shows the window in front of others
/// without giving it focus (a hidden window becomes visible). Safe to repeat.
void hud_overlay_apply(GtkWindow* window);

}  // namespace sorvel
