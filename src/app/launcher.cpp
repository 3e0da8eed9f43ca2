// `sorvel`, the command people and desktops run. It answers `--help`,
// `--version` and `sorvel ptt press|release` itself, and refuses what it does
// not know: it links GIO only, so that a compositor's key binding reaches the
// running program in a few milliseconds instead of the desktop program's
// start-up of its many libraries, and so that `--help` needs no display. To
// start Sorvel it becomes the desktop program (same process, same arguments).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "build_config.h"
#include "shell/ptt_command.h"

namespace {

/// The desktop program, relative to this command's folder: bin/../libexec/sorvel.
constexpr const char* desktop_program = "../libexec/sorvel/sorvel";

constexpr const char* usage =
    "usage: sorvel [--automation]\n"
    "       sorvel ptt press|release\n"
    "       sorvel --help | --version\n"
    "\n"
    "Without arguments, starts Sorvel, or shows the main window of the Sorvel\n"
    "that already runs in this session. Hold Alt in any application, speak, and\n"
    "release: the words are typed where the keyboard focus is.\n"
    "\n"
    "  ptt press|release  push-to-talk for the running Sorvel, as if its key went\n"
    "                     down or up (for a desktop's or compositor's key bindings);\n"
    "                     exits 1 with the reason when no dictation could start\n"
    "  --automation       let WebKitWebDriver drive both windows (for tests)\n"
    "  --help             show this text\n"
    "  --version          show the version\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("sorvel %s\n", sorvel::build::version);
            return 0;
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "ptt") == 0) return sorvel::shell::send_ptt_command(argc == 3 ? argv[2] : "");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") != 0) {
            std::fprintf(stderr, "sorvel: %s %s\n%s", argv[i][0] == '-' ? "unknown option" : "unknown command",
                         argv[i], usage);
            return 2;
        }
    }

    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "sorvel: cannot find this program's folder: %s\n", ec.message().c_str());
        return 1;
    }
    const std::string program = (self.parent_path() / desktop_program).lexically_normal().string();
    // The desktop program names this command, not itself, in the autostart entry.
    setenv("SORVEL_LAUNCHER", self.c_str(), 1);
    execv(program.c_str(), argv);
    std::fprintf(stderr, "sorvel: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}
