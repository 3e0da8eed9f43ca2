// A small GTK program for the overlay tests. Modes:
//   field          a 1440 × 900 window with a text field; reports clicks and text
//   hud [--plain]  a 200 × 180 window at (620, 720), painted magenta, that
//                  re-applies the HUD overlay settings every 250 ms; with --plain
//                  it is an ordinary window that presents itself instead (the
//                  control case)
// Prints "ready 0x<window id>" once mapped (0x0 on Wayland), then "clicked X Y"
// for each button press and "text <entry text>" for each change of the field.
#include <cstdio>
#include <cstring>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "shell/gtk/hud_overlay.h"

namespace {

bool g_plain = false;

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    std::printf("ready 0x%lx\n", GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0ul);
    std::fflush(stdout);
    return FALSE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
    std::printf("clicked %d %d\n", static_cast<int>(event->x_root), static_cast<int>(event->y_root));
    std::fflush(stdout);
    return TRUE;
}

void on_changed(GtkEditable* entry, gpointer) {
    std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    std::fflush(stdout);
}

/// A colour a screenshot can find.
gboolean paint_magenta(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, 1, 0, 1);
    cairo_paint(cr);
    return FALSE;
}

gboolean reassert(gpointer data) {
    GtkWindow* window = GTK_WINDOW(data);
    if (g_plain)
        gtk_window_present(window);
    else
        sorvel::hud_overlay_apply(window);
    return G_SOURCE_CONTINUE;
}

GtkWidget* clickable_area() {
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), nullptr);
    return box;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    g_plain = argc > 2 && std::strcmp(argv[2], "--plain") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (std::strcmp(argv[1], "field") == 0) {
        gtk_window_set_title(GTK_WINDOW(window), "SorvelProbeField");
        gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* entry = gtk_entry_new();
        g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
        gtk_box_pack_start(GTK_BOX(column), entry, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), clickable_area(), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), column);
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(entry);
    } else if (std::strcmp(argv[1], "hud") == 0) {
        gtk_window_set_title(GTK_WINDOW(window), "SorvelProbeHud");
        GtkWidget* area = clickable_area();
        gtk_widget_set_size_request(area, 200, 180);
        gtk_widget_set_app_paintable(area, TRUE);
        g_signal_connect(area, "draw", G_CALLBACK(paint_magenta), nullptr);
        gtk_container_add(GTK_CONTAINER(window), area);
        gtk_widget_show(area);
        if (!g_plain) sorvel::hud_overlay_prepare(GTK_WINDOW(window));
        gtk_window_move(GTK_WINDOW(window), 620, 720);
        reassert(window);
        g_timeout_add(250, reassert, window);
    } else {
        return 2;
    }
    gtk_main();
    return 0;
}
