#pragma once
// HUD window control: the overlay panel at the bottom centre of its monitor,
// its periodic re-assertion, and the small window commands.
#include <vector>

#include "core/app_handle.h"
#include "util/result.h"

namespace sorvel {

class Catalogue;

/// The HUD's frame on `monitor`, in physical pixels: 200 × 180 points centred
/// horizontally with its bottom edge on the monitor's bottom edge.
Rect hud_frame_on(const MonitorInfo& monitor);

/// Main thread, once at start-up: turns the "hud" window into an overlay,
/// places it on its monitor and shows it. Succeeds doing nothing without a HUD.
Status configure_hud_window(AppHandle& app);

/// Starts the detached thread that queues reassert_hud_overlay on the main
/// thread every 2.5 s for the life of the process. Fails only with "failed to spawn thread".
Status start_overlay_maintenance(AppHandle& app);

/// Main thread: applies the overlay settings to the HUD again, bringing it to
/// the front (and back from hidden) without taking focus. No HUD: nothing.
void reassert_hud_overlay(AppHandle& app);

/// Resizes the main window to `height` points clamped to 360..900 and 460
/// points wide, keeping its centre where it was. No main window: nothing.
void set_main_window_height(AppHandle& app, double height);

/// The rows of pixels that cover `parts` (rounded rectangles in points),
/// each part's corners cut along its radius and every edge rounded outward,
/// clipped to `bounds`; rows of equal span are merged into one rectangle.
std::vector<Rect> shape_rows(const std::vector<ShapePart>& parts, const Rect& bounds);

/// Registers set_hud_visible, set_hud_theme, set_hud_breathing, set_hud_shape and set_window_height.
void register_hud_commands(Catalogue& catalogue);

}  // namespace sorvel
