#pragma once
// The two windows of the program, created by the shell from this table.
// Sizes are logical points.

namespace sorvel {

struct WindowConfig {
    const char* label;
    const char* page;
    const char* title;
    double width, height;
    double min_width, min_height;
    double max_width, max_height;
    bool centered;
    bool visible;
    bool decorations;
    bool transparent;
    bool resizable;
    bool closable;
    bool always_on_top;
    bool all_workspaces;
    bool skip_taskbar;
    bool focus;
    bool focusable;
    bool always_on_bottom;
};

inline constexpr WindowConfig window_table[] = {
    // The HUD is an overlay: above other windows on every workspace, out of
    // the task bar, never focused; the shell also makes it click-through.
    {.label = "hud", .page = "hud/index.html", .title = "Sorvel",
     .width = 200, .height = 180, .min_width = 200, .min_height = 180, .max_width = 200, .max_height = 180,
     .centered = false, .visible = true, .decorations = false, .transparent = true,
     .resizable = false, .closable = true,
     .always_on_top = true, .all_workspaces = true, .skip_taskbar = true, .focus = false, .focusable = false,
     .always_on_bottom = false,
    },
    {.label = "main", .page = "main/main.html", .title = "Sorvel",
     .width = 460, .height = 800, .min_width = 460, .min_height = 800, .max_width = 460, .max_height = 800,
     .centered = true, .visible = false, .decorations = false, .transparent = true,
     .resizable = false, .closable = true,
     .always_on_top = false, .all_workspaces = false, .skip_taskbar = false, .focus = true, .focusable = true,
     .always_on_bottom = false,
    },
};

/// The origin every page is served from.
inline constexpr const char* page_origin = "sorvel://localhost/";

}  // namespace sorvel
