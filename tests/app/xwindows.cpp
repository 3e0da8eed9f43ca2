// Test tool: lists top-level X windows that carry a WM_WINDOW_ROLE with their
// map state ("main viewable"), asks one of them to close the way a window
// manager's close button does (WM_DELETE_WINDOW), or samples how much of a
// window's centre column is covered (--coverage ROLE SECONDS: every 10 ms,
// one line "MS COVER BOTTOM", the sum of the column's alpha in pixels and the
// alpha of its bottom pixel, for windows with an alpha channel), prints a
// window's bounding shape (--shape ROLE), or gives the keyboard focus to no
// window at all (--focus-none: keys then go nowhere).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/x_window_role.h"
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
using sorvel::test_support::window_role;

struct Cover {
    double sum = -1;     ///< the column's alpha in pixels (0..height); -1: no alpha channel, or not shown
    double bottom = -1;  ///< the alpha of its bottom pixel (0..1)
};

Cover column_cover(Display* d, Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.depth != 32 || attrs.map_state != IsViewable) return {};
    XImage* image = XGetImage(d, w, attrs.width / 2, 0, 1, static_cast<unsigned>(attrs.height), ~0UL, ZPixmap);
    if (!image) return {};
    Cover cover{0, 0};
    for (int y = 0; y < attrs.height; ++y) {
        cover.bottom = static_cast<double>(XGetPixel(image, 0, y) >> 24) / 255.0;
        cover.sum += cover.bottom;
    }
    XDestroyImage(image);
    return cover;
}

void sample_cover(Display* d, Window w, double seconds) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (auto now = start; now - start < std::chrono::duration<double>(seconds); now = clock::now()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        const Cover cover = column_cover(d, w);
        std::printf("%lld %.3f %.3f\n", static_cast<long long>(ms), cover.sum, cover.bottom);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// One line "X Y W H" per rectangle of the window's bounding shape (an
/// unshaped window has one: its whole rectangle), in window coordinates.
void print_shape(Display* d, Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeBounding, &count, &ordering);
    for (int i = 0; i < count; ++i)
        std::printf("%d %d %u %u\n", rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (rects) XFree(rects);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s --list | --close ROLE | --coverage ROLE SECONDS | --shape ROLE | --focus-none\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    if (std::strcmp(argv[1], "--focus-none") == 0) {
        XSetInputFocus(d, None, RevertToNone, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
        return 0;
    }
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n);
    int found = 0;
    for (unsigned int i = 0; i < n; ++i) {
        std::string role = window_role(d, children[i]);
        if (role.empty()) continue;
        if (std::strcmp(argv[1], "--list") == 0) {
            XWindowAttributes attrs;
            XGetWindowAttributes(d, children[i], &attrs);
            const char* state = attrs.map_state == IsViewable ? "viewable" : attrs.map_state == IsUnmapped ? "unmapped" : "unviewable";
            std::printf("%s %s %d %d %d %d\n", role.c_str(), state, attrs.x, attrs.y, attrs.width, attrs.height);
            ++found;
        } else if (std::strcmp(argv[1], "--close") == 0 && argc > 2 && role == argv[2]) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = children[i];
            ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, children[i], False, NoEventMask, &ev);
            ++found;
        } else if (std::strcmp(argv[1], "--coverage") == 0 && argc > 3 && role == argv[2]) {
            sample_cover(d, children[i], std::atof(argv[3]));
            ++found;
            break;
        } else if (std::strcmp(argv[1], "--shape") == 0 && argc > 2 && role == argv[2]) {
            print_shape(d, children[i]);
            ++found;
            break;
        }
    }
    if (children) XFree(children);
    XSync(d, False);
    XCloseDisplay(d);
    return found ? 0 : 1;
}
