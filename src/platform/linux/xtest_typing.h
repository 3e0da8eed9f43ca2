#pragma once
// The X11 side of typing, for the backend chooser: XTest typing itself and
// whether an X window (an XWayland client, under Wayland) has the focus.
#include <string_view>

#include "util/result.h"

namespace sorvel::platform {

/// Types `text` through XTest on $DISPLAY (see text_input.cpp).
Status insert_text_xtest(std::string_view text);

/// True when $DISPLAY answers and its input focus is a window of a client
/// (not None, not PointerRoot): under Wayland, an XWayland window is focused.
bool x11_window_focused();

}  // namespace sorvel::platform
