// Waits until a top-level window with the given WM_WINDOW_ROLE is mapped and
// prints the moment as Unix milliseconds (CLOCK_REALTIME, with a fraction).
//   sorvel_wait_window ROLE [TIMEOUT_MS]
// Prints "listening" once it watches the root window, so a caller can start
// the program after that line. Exit status 1 on timeout.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/x_window_role.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using sorvel::test_support::window_role;

double unix_ms_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROLE [TIMEOUT_MS]\n", argv[0]);
        return 2;
    }
    const std::string wanted = argv[1];
    const long timeout_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 30000;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    std::printf("listening\n");
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && window_role(d, ev.xmap.window) == wanted) {
                std::printf("%.3f\n", unix_ms_now());
                XCloseDisplay(d);
                return 0;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    XCloseDisplay(d);
    return 1;
}
