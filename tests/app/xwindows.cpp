// Test tool: lists top-level X windows that carry a WM_WINDOW_ROLE with their
// map state ("main viewable"), or asks one of them to close the way a window
// manager's close button does (WM_DELETE_WINDOW).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/x_window_role.h"
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
using sorvel::test_support::window_role;
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s --list | --close ROLE\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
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
        }
    }
    if (children) XFree(children);
    XSync(d, False);
    XCloseDisplay(d);
    return found ? 0 : 1;
}
