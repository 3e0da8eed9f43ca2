// The desktop program (started by the `sorvel` command, launcher.cpp): log,
// the program's objects, then the desktop shell's loop.
#include <cstring>

#include "app/setup.h"
#include "core/log.h"

int main(int argc, char** argv) {
    sorvel::log_event("Sorvel starting");
    static sorvel::Program program;  // shared with detached threads until the process ends
    sorvel::shell::Options options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    return sorvel::shell::run(options, sorvel::wiring_of(program));
}
