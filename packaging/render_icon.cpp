// Renders an SVG into a square PNG of the given size, for the hicolor icon
// theme: render_icon INPUT.svg SIZE OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: render_icon INPUT.svg SIZE OUTPUT.png\n");
        return 2;
    }
    char* end = nullptr;
    long size = strtol(argv[2], &end, 10);
    if (!end || *end || size < 8 || size > 1024) {
        fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(argv[1], static_cast<int>(size), static_cast<int>(size), FALSE, &error);
    if (!pixbuf) {
        fprintf(stderr, "render_icon: %s: %s\n", argv[1], error ? error->message : "cannot load");
        return 1;
    }
    if (!gdk_pixbuf_save(pixbuf, argv[3], "png", &error, nullptr)) {
        fprintf(stderr, "render_icon: %s: %s\n", argv[3], error ? error->message : "cannot save");
        g_object_unref(pixbuf);
        return 1;
    }
    g_object_unref(pixbuf);
    return 0;
}
