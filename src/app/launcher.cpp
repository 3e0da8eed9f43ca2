// `sorvel`, the command people and desktops run. It answers `--help`,
// `--version` and `sorvel ptt press|release` itself, and refuses what it does
// not know: it links GIO only, so that a compositor's key binding reaches the
// running program in a few milliseconds instead of the desktop program's
// start-up of its many libraries, and so that `--help` needs no display.
//
// To start Sorvel it runs the desktop program (same arguments) as its child
// and stays beside it: signals that end the command are passed on, the child
// ends with the command (even when it is killed outright), and a program that
// ends on a fault (WebKit ends the whole process with a breakpoint trap when a
// fresh web process dies before it says who it is, which nothing in-process
// can catch) is started again, a few times a minute at most, with a
// notification that says so.
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "core/log.h"
#include "platform/notify.h"
#include "shell/ptt_command.h"

namespace {

/// The desktop program, relative to this command's folder: bin/../libexec/sorvel.
constexpr const char* desktop_program = "../libexec/sorvel/sorvel";

constexpr const char* usage =
    "usage: sorvel [--automation]\n"
    "       sorvel ptt press|release\n"
    "       sorvel history [--json] | retype [N] | retry [N]\n"
    "       sorvel --help | --version\n"
    "\n"
    "Without arguments, starts Sorvel, or shows the main window of the Sorvel\n"
    "that already runs in this session. Hold Alt in any application, speak, and\n"
    "release: the words are typed where the keyboard focus is.\n"
    "\n"
    "  ptt press|release  push-to-talk for the running Sorvel, as if its key went\n"
    "                     down or up (for a desktop's or compositor's key bindings);\n"
    "                     exits 1 with the reason when no dictation could start\n"
    "  history [--json]   the running Sorvel's last dictations, newest first (1)\n"
    "  retype [N]         types dictation N (default 1) again where the keyboard\n"
    "                     focus is; a good target for a desktop key binding\n"
    "  retry [N]          sends the kept recording of dictation N again and types\n"
    "                     what is recognised\n"
    "  --automation       let WebKitWebDriver drive both windows (for tests)\n"
    "  --help             show this text\n"
    "  --version          show the version\n";

/// Unexpected ends within this window count together; the one that makes
/// `faults_allowed` + 1 is not followed by another start.
constexpr auto fault_window = std::chrono::seconds(60);
constexpr std::size_t faults_allowed = 3;
/// The pause before a start that follows a fault.
constexpr timespec restart_pause{1, 0};

/// Signals that end the command and are passed on to the program.
constexpr int passed_on[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t stop_signal = 0;

void pass_on(int signal) {
    stop_signal = signal;
    if (child_pid > 0) kill(child_pid, signal);
}

/// The signals a program ends on when it fails rather than when it is told to.
bool is_fault(int signal) {
    switch (signal) {
        case SIGTRAP:
        case SIGSEGV:
        case SIGABRT:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGSYS:
            return true;
        default:
            return false;
    }
}

std::string describe(int signal) {
    return "signal " + std::to_string(signal) + ", " + strsignal(signal);
}

std::string log_path() {
    const auto dir = sorvel::state_dir();
    return dir ? (*dir / sorvel::k_log_name).string() : std::string("~/.local/state/sorvel/") + sorvel::k_log_name;
}

/// Starts the desktop program as a child that ends with this process.
pid_t start_program(const std::string& program, char** argv) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        for (int number : passed_on) ::signal(number, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);  // the command already ended
        execv(program.c_str(), argv);
        std::fprintf(stderr, "sorvel: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    if (pid > 0) child_pid = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

/// Runs the program until it ends by itself or is told to; answers the
/// command's exit status (128 + the signal for a program ended by one).
int run_program(const std::string& program, char** argv) {
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (int signal : passed_on) sigaction(signal, &action, nullptr);
    prctl(PR_SET_NAME, "sorvel-launcher");

    std::deque<std::chrono::steady_clock::time_point> faults;
    for (;;) {
        const pid_t pid = start_program(program, argv);
        if (pid < 0) {
            std::fprintf(stderr, "sorvel: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
            return 1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child_pid = 0;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        const int signal = WTERMSIG(status);
        if (!is_fault(signal) || stop_signal != 0) return 128 + signal;

        const auto now = std::chrono::steady_clock::now();
        faults.push_back(now);
        while (now - faults.front() > fault_window) faults.pop_front();
        if (faults.size() > faults_allowed) {
            const std::string text = "Sorvel ended unexpectedly " + std::to_string(faults.size()) +
                                      " times within a minute (" + describe(signal) +
                                      "); it is not started again. Its log: " + log_path();
            std::fprintf(stderr, "sorvel: %s\n", text.c_str());
            sorvel::platform::notify("Sorvel stopped", text, true);
            return 128 + signal;
        }
        std::fprintf(stderr, "sorvel: the program ended unexpectedly (%s); starting it again\n",
                     describe(signal).c_str());
        sorvel::platform::notify("Sorvel ended unexpectedly and was started again",
               "A dictation under way when it ended may be lost. Details are in its log: " + log_path(), false);
        timespec pause = restart_pause;
        while (nanosleep(&pause, &pause) < 0 && errno == EINTR && stop_signal == 0) {
        }
        if (stop_signal != 0) return 128 + stop_signal;
        setenv("SORVEL_RESTARTED_AFTER", describe(signal).c_str(), 1);
    }
}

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
    if (argc >= 2 && (std::strcmp(argv[1], "history") == 0 || std::strcmp(argv[1], "retype") == 0 ||
                      std::strcmp(argv[1], "retry") == 0))
        return sorvel::shell::send_history_command(std::vector<std::string>(argv + 1, argv + argc));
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
    return run_program(program, argv);
}
