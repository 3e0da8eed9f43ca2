#pragma once
// WM_WINDOW_ROLE of an X window: the shell names its windows "main" and "hud"
// with it, so test and benchmark tools can find them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace sorvel::test_support {

/// The window's role, or empty text when it has none.
inline std::string window_role(Display* d, Window w) {
    Atom role = XInternAtom(d, "WM_WINDOW_ROLE", False);
    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, role, 0, 64, False, XA_STRING, &type, &format, &count, &rest, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

}  // namespace sorvel::test_support
