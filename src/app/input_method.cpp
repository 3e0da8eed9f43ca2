// sorvel-input-method: Sorvel's input method for a compositor that starts its
// input method itself (KDE Plasma: System Settings › Keyboard › Virtual
// Keyboard). The desktop program types through it (see
// platform/wayland/im_relay.h).
#include <cstdio>
#include <cstring>

#include "platform/wayland/im_relay.h"

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: sorvel-input-method\n"
            "Started by the compositor as its input method; Sorvel types into native Wayland windows through it.\n");
        return 0;
    }
    return sorvel::platform::wayland::serve_input_method_relay();
}
