#include "shell/gtk/hud_overlay.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

namespace sorvel {

namespace {

/// An empty input shape: pointer events fall through to the window below.
/// GTK keeps the region and applies it again whenever the window is realized
/// (on Wayland as the surface's input region).
void pass_clicks_through(GtkWidget* widget) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
}

/// Everything that can be set (and set again) on a realized X11 window.
void apply_x11_settings(GtkWindow* window) {
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    pass_clicks_through(GTK_WIDGET(window));
}

bool on_wayland(GtkWidget* widget) { return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget)); }

/// On Wayland the compositor places the HUD: a layer surface above every
/// window (and full-screen ones), on the bottom edge of the output whatever
/// panels reserve, centred, and never given the keyboard.
void make_layer_surface(GtkWindow* window) {
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "sorvel-hud");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, 0);
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

}  // namespace

void hud_overlay_prepare(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_realized(widget)) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, rgba);
        if (on_wayland(widget) && gtk_layer_is_supported()) make_layer_surface(window);
        else gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    if (gtk_layer_is_layer_window(window)) pass_clicks_through(widget);
    else apply_x11_settings(window);
}

void hud_overlay_apply(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (gtk_layer_is_layer_window(window)) {
        // The compositor keeps a layer surface where it is; only the input
        // region is ours to keep.
        pass_clicks_through(widget);
        if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
        return;
    }
    apply_x11_settings(window);
    // Map without activation (focus-on-map is off); never gtk_window_present,
    // which would ask for the keyboard focus.
    if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) gdk_window_raise(gdk_window);
}

}  // namespace sorvel
