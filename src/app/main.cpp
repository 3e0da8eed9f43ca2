// The desktop program (started by the `sorvel` command, launcher.cpp): log,
// shared state, then the desktop shell's loop.
#include <cstring>

#include "app/app_state.h"
#include "app/log.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
    sorvel::log_event("Sorvel starting");
    static sorvel::AppState state;  // shared with detached threads until the process ends
    sorvel::shell::Options options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    return sorvel::shell::run(state, options);
}
