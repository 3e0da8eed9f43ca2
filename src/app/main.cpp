// The program's entry: log, shared state, then the desktop shell's loop.
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/log.h"
#include "build_config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/ptt_bus.h"

int main(int argc, char** argv) {
    // Answered before anything else: no log line, no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("sorvel %s\n", sorvel::build::version);
            return 0;
        }
    }
    // `sorvel ptt press|release`: hand the push-to-talk to the running program.
    if (argc >= 2 && std::strcmp(argv[1], "ptt") == 0) return sorvel::shell::send_ptt_command(argc == 3 ? argv[2] : "");
    sorvel::log_event("Sorvel starting");
    static sorvel::AppState state;  // shared with detached threads until the process ends
    sorvel::shell::Options options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    return sorvel::shell::run(state, options);
}
