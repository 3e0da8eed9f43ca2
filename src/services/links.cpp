#include "services/links.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "services/tickets.h"
#include "util/http.h"

extern char** environ;

namespace sorvel {

namespace {

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out.push_back(' ');
        out += arg;
    }
    return out;
}

}  // namespace

bool server_health(const std::string& base_url) {
    auto response = http::send(http::post_json(without_trailing_slashes(base_url) + "/api/graphql",
                                               {{"query", "{ __typename }"}}, std::chrono::seconds(6)));
    return response && response->status < 500;
}

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return err(std::strerror(EINVAL));
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The child starts with no blocked signals and default SIGPIPE handling,
    // whatever this thread or process has set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Only the standard streams are inherited: descriptors this process
    // opened (display, sockets, files) stay out of the opener and the
    // programs it starts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return err(std::strerror(rc));

    // Reap this one child when it ends, so it never lingers as a zombie; only
    // its own pid is waited for, leaving every other child to its owner.
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child is already running, which is what counts.
    }
    return ok_status();
}

Status open_external(const std::string& url) {
    auto started = spawn_detached({"xdg-open", url});
    if (!started) return err("failed to open " + url + ": " + started.error());
    return ok_status();
}

Status open_url(const std::string& url) {
    std::string_view u(url);
    bool allowed = u.starts_with("https://") || u.starts_with("http://") || u.starts_with("x-apple.");
    if (!allowed) return err("blocked url scheme");
    return open_external(url);
}

Status open_settings_panel(PrivacyPane pane) {
    auto candidates = settings_panel_commands(pane);
    std::optional<Error> first_failure;
    for (const auto& argv : candidates) {
        auto started = spawn_detached(argv);
        if (started) return ok_status();
        if (!first_failure) first_failure = Error{"failed to open " + joined(argv) + ": " + started.error()};
    }
    if (!first_failure) return err("failed to open settings: no settings panel is known for this desktop");
    return *first_failure;
}

}  // namespace sorvel
