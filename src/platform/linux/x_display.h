#pragma once
// An X display connection owned by a unique_ptr: closed when it goes.
#include <X11/Xlib.h>

#include <memory>

namespace sorvel::platform {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/// A new connection to $DISPLAY; empty when there is none.
inline DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr)); }

}  // namespace sorvel::platform
