// The desktop program (started by the `sorvel` command, launcher.cpp): its
// options, one program per session, the program's objects, then the desktop
// shell's loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/setup.h"
#include "core/log.h"
#include "shell/gtk/ptt_bus.h"

int main(int argc, char** argv) {
    sorvel::shell::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
        } else {
            std::fprintf(stderr, "sorvel: unknown option %s (see sorvel --help)\n", argv[i]);
            return 2;
        }
    }
    if (const char* after = std::getenv("SORVEL_RESTARTED_AFTER"); after != nullptr) {
        sorvel::log_event(std::string("Sorvel starting again: its last run ended unexpectedly (") + after + ")");
        unsetenv("SORVEL_RESTARTED_AFTER");
    } else {
        sorvel::log_event("Sorvel starting");
    }
    if (sorvel::shell::claim_program_name() == sorvel::shell::NameClaim::taken) {
        // The close button only hides the main window: launching again is how
        // users get it back, so the running program shows it.
        if (sorvel::Status shown = sorvel::shell::ask_running_program_to_show(); shown) {
            sorvel::log_event("Sorvel already runs in this session: its main window is shown instead");
        } else {
            sorvel::log_event("Sorvel already runs in this session; it did not show its main window: " + shown.error());
        }
        return 0;
    }
    static sorvel::Program program;  // shared with detached threads until the process ends
    return sorvel::shell::run(options, sorvel::wiring_of(program));
}
