/*
 * Holds the windows as compile-time data that GtkShell::build walks in order, making one GTK
 * window and one web view per row. The first row's view also supplies the web process that later
 * views share, so the order of rows matters.
 */
#pragma once
// The two windows of the program, created by the shell from this table.
// Sizes are logical points.

namespace sorvel {

// The rows use designated initialisers, which must follow the order of these members. A member
// left out of a row becomes false, zero or null.
struct WindowConfig {
    // Key of the view map and the window's role, so it must be unique. The shell also looks for
    // "hud" and "main" by this text.
    const char* label;
    const char* page;
    const char* title;
    double width, height;
    // Equal minimum, maximum and default sizes pin a window, as 200 x 180 does for the first row.
    double min_width, min_height;
    double max_width, max_height;
    bool centered;
    bool visible;
    bool decorations;
    bool transparent;
    bool shadow;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool always_on_top;
    bool all_workspaces;
    // Hides the window from the pager as well.
    bool skip_taskbar;
    bool focus;
    bool focusable;
    bool fullscreen;
    bool maximized;
    bool content_protected;
    bool always_on_bottom;
    bool accept_first_mouse;
    bool hidden_title;
    bool drag_drop;
    bool link_previews;
};

inline constexpr WindowConfig window_table[] = {
    {.label = "hud", .page = "hud/index.html", .title = "Sorvel",
     .width = 200, .height = 180, .min_width = 200, .min_height = 180, .max_width = 200, .max_height = 180,
     .centered = false, .visible = true, .decorations = false, .transparent = true, .shadow = false,
     .resizable = false, .maximizable = true, .minimizable = true, .closable = true,
     .always_on_top = false, .all_workspaces = true, .skip_taskbar = true, .focus = true, .focusable = true,
     .fullscreen = false, .maximized = false, .content_protected = false, .always_on_bottom = false,
     .accept_first_mouse = false, .hidden_title = false, .drag_drop = true, .link_previews = true},
    {.label = "main", .page = "main/main.html", .title = "Sorvel",
     .width = 460, .height = 800, .min_width = 460, .min_height = 800, .max_width = 460, .max_height = 800,
     .centered = true, .visible = false, .decorations = false, .transparent = true, .shadow = false,
     .resizable = false, .maximizable = false, .minimizable = true, .closable = true,
     .always_on_top = false, .all_workspaces = false, .skip_taskbar = false, .focus = true, .focusable = true,
     .fullscreen = false, .maximized = false, .content_protected = false, .always_on_bottom = false,
     .accept_first_mouse = false, .hidden_title = false, .drag_drop = true, .link_previews = true},
};

/// The origin every page is served from.
inline constexpr const char* page_origin = "sorvel://localhost/";

}  // namespace sorvel
