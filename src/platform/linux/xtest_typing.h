#pragma once
// The X11 side of typing, for the backend chooser: XTest typing itself and
// whether an X window (an XWayland client, under Wayland) has the focus.
#include <optional>
#include <string_view>

#include "util/result.h"

namespace sorvel::platform {

/// Types `text` through XTest on $DISPLAY (see text_input.cpp).
Status insert_text_xtest(std::string_view text);

/// While Alt is held: presses and releases a key that carries no symbol, so
/// that the applications do not take the Alt release for a lone Alt (which
/// opens menu bars and hands them the keyboard). Nothing is typed.
Status send_modifier_release_mask_xtest();

/// True when $DISPLAY answers and its input focus is a window of a client
/// (not None, not PointerRoot): under Wayland, an XWayland window is focused.
bool x11_window_focused();
/// That window; nothing when x11_window_focused() is false.
std::optional<unsigned long> focused_x_window();

/// X has no per-application grant: synthetic input is accepted exactly when
/// the server on $DISPLAY offers the XTEST extension.
bool xtest_available();

}  // namespace sorvel::platform
