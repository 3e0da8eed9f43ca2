// Presses and releases keys through XTest on command and says when each
// event reached the X server, so a measurement can start its clock at the
// real key release instead of at the start of a helper process.
// Reads lines "down KEYSYM" / "up KEYSYM" on standard input; answers each with
// the Unix time in milliseconds (with a fraction) once the X server has the
// event, or "error ..." for a bad line.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

double unix_ms_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since).count();
}

}  // namespace

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        auto space = line.find(' ');
        std::string action = line.substr(0, space);
        KeySym sym = space == std::string::npos ? NoSymbol : XStringToKeysym(line.substr(space + 1).c_str());
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if ((action != "down" && action != "up") || code == 0) {
            std::printf("error %s\n", line.c_str());
        } else {
            XTestFakeKeyEvent(d, code, action == "down", CurrentTime);
            XSync(d, False);
            std::printf("%.3f\n", unix_ms_now());
        }
        std::fflush(stdout);
    }
    XCloseDisplay(d);
    return 0;
}
