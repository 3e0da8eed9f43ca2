// Which mechanism types a text: XTest on an X11 session; on Wayland the
// mechanism that suits the focused client (platform/wayland/typing.h).
#include "platform/display_backend.h"
#include "platform/linux/xtest_typing.h"
#include "platform/text_input.h"
#include "platform/wayland/typing.h"

namespace sorvel::platform {

Status insert_text(std::string_view text) {
    if (display_backend() == DisplayBackend::wayland) return wayland::insert_text(text);
    return insert_text_xtest(text);
}

void prepare_typing() {
    if (display_backend() == DisplayBackend::wayland) wayland::prepare();
}

}  // namespace sorvel::platform
