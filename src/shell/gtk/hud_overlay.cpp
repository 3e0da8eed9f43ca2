#include "shell/gtk/hud_overlay.h"

namespace sorvel {

namespace {

/// Everything that can be set (and set again) on a realized window.
void apply_settings(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    // An empty input shape: pointer events fall through to the window below.
    // GTK keeps the region and applies it again whenever the window is realized.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
}

}  // namespace

void hud_overlay_prepare(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_realized(widget)) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, rgba);
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    apply_settings(window);
}

void hud_overlay_apply(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    apply_settings(window);
    // Map without activation (focus-on-map is off); never gtk_window_present,
    // which would ask for the keyboard focus.
    if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) gdk_window_raise(gdk_window);
}

}  // namespace sorvel
