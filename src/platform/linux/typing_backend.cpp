// Which mechanism types a text: XTest on an X11 session; in a Wayland session
// the mechanism that suits the focused client (platform/wayland/typing.h),
// whichever backend the windows use (on GNOME they go through XWayland).
#include "platform/display_backend.h"
#include "platform/linux/xtest_typing.h"
#include "platform/session.h"
#include "platform/text_input.h"
#include "platform/wayland/typing.h"

namespace sorvel::platform {

namespace {

bool wayland_typing() { return display_backend() == DisplayBackend::wayland || display_session_name() == "wayland"; }

}  // namespace

Status insert_text(std::string_view text) {
    // Without a reachable Wayland display, wayland::insert_text types through XTest.
    if (wayland_typing()) return wayland::insert_text(text);
    return insert_text_xtest(text);
}

Status keep_alt_release_from_menus() {
    // In a Wayland session an XWayland window hears the X server's keys, a
    // native one the compositor's: a key of the virtual keyboard.
    if (wayland_typing() && !x11_window_focused()) return wayland::mask_modifier_release();
    return send_modifier_release_mask_xtest();
}

void prepare_typing() {
    if (wayland_typing()) wayland::prepare();
}

}  // namespace sorvel::platform
