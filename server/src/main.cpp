// sorvel-server: the companion service of the Sorvel desktop program.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "config_file.h"
#include "options.h"
#include "service.h"
#include "upstream.h"

// Settings are layered: built-in defaults, then the settings file, then the flags. Status 2 means
// the settings, the upstream key or the data folder could not be worked out, status 1 that the
// service did not start.
int main(int argc, char** argv) {
    using namespace sorvel::server;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // --help and --version answer even when the settings file is broken.
    const bool asks_only = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--help" || a == "-h" || a == "--version";
    });
    auto config_path = config_file_path(args);
    // With asks_only set, an error in config_path is ignored. Otherwise it is wrapped as a failed
    // settings result, so the one check below covers both a bad path and a bad file.
    auto settings = asks_only      ? sorvel::Result<Options>(Options{})
                    : config_path ? load_config_file({}, *config_path)
                                  : sorvel::Result<Options>(sorvel::Error{config_path.error()});
    if (!settings) {
        std::fprintf(stderr, "sorvel-server: %s\n", settings.error().c_str());
        return 2;
    }
    // The file's settings are the base that the flags overwrite, so a flag wins over the same
    // setting in the file.
    auto options = parse_options(args, *settings);
    if (!options) {
        std::fprintf(stderr, "sorvel-server: %s\n%s", options.error().c_str(), usage_text().c_str());
        return 2;
    }
    // Tested after the whole command line has been parsed, so an unknown option beside --help is
    // still reported as an error.
    if (options->show_help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options->show_version) {
        std::printf("sorvel-server %s\n", sorvel::build::version);
        return 0;
    }

    ServiceConfig config;
    config.host = options->host;
    config.asr_port = options->asr_port;
    config.polish_port = options->polish_port;
    config.api_port = options->api_port;
    config.model_dir = options->model_dir;
    // hardware_concurrency may return 0 when the core count is unknown; the maximum then gives one
    // decoder.
    config.decoders = options->decoders ? options->decoders : std::max(1u, std::thread::hardware_concurrency());
    config.app_key = configured_app_key();
    config.allow_app_key_tickets = options->allow_app_key_tickets;
    // The key is looked for only when an upstream is configured, so a purely local service starts
    // without one. Both upstreams share the same key.
    if (!options->asr_upstream.empty() || !options->polish_upstream.empty()) {
        auto key = read_upstream_key(options->upstream_key_file, std::getenv("SORVEL_UPSTREAM_API_KEY"));
        if (!key) {
            std::fprintf(stderr, "sorvel-server: %s\n", key.error().c_str());
            return 2;
        }
        config.upstream_asr.api_key = config.upstream_polisher.api_key = *key;
    }
    if (!options->polish_upstream.empty()) {
        config.upstream_polisher.url = options->polish_upstream;
        config.upstream_polisher.model = options->polish_model;
    }
    if (!options->asr_upstream.empty()) {
        UpstreamAsr& up = config.upstream_asr;
        up.url = options->asr_upstream;
        up.model = options->asr_model;
        up.language = options->asr_language;
        up.timeout = std::chrono::seconds(options->asr_timeout_seconds);
        up.fallback_builtin = options->asr_fallback_builtin;
    }
    // The environment is consulted only when neither a flag nor the settings file names a folder.
    if (options->data_dir.empty()) {
        auto dir = default_data_dir();
        if (!dir) {
            std::fprintf(stderr, "sorvel-server: %s\n", dir.error().c_str());
            return 2;
        }
        config.data_dir = *dir;
    } else {
        config.data_dir = options->data_dir;
    }

    // Termination signals are taken by sigwait below, never by a handler on a
    // random thread: block them before any thread starts so all inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed must come back as an error, not end the process.
    signal(SIGPIPE, SIG_IGN);

    auto service = Service::start(config);
    if (!service) {
        std::fprintf(stderr, "sorvel-server: %s\n", service.error().c_str());
        return 1;
    }
    std::string host = config.host;
    log_to_stderr("sorvel-server " + std::string(sorvel::build::version) + " listening on " + host +
                  ": transcribe " + std::to_string((*service)->asr_port()) + ", enhance " +
                  std::to_string((*service)->polish_port()) + ", api " + std::to_string((*service)->api_port()) +
                  "; data in " + config.data_dir + "; " + std::to_string(config.decoders) + " decoders");

    int received = 0;
    // A signal that arrived during start-up has stayed pending under the mask and is taken here at
    // once.
    sigwait(&signals, &received);
    log_to_stderr(std::string("sorvel-server stopping (") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    // Running requests get the grace period; whatever still holds the stop up a moment
    // later (a handler that does not look up) does not keep the process alive.
    std::thread([limit = config.stop_grace + std::chrono::seconds(2)] {
        std::this_thread::sleep_for(limit);
        log_to_stderr("sorvel-server stopped: requests still running were cut off");
        // _Exit runs no destructors or exit handlers, which could block on or clash with the
        // threads still running. Status 0 keeps a cut-off stop an orderly exit.
        std::_Exit(0);
    }).detach();
    (*service)->stop();
    // Destroys the service while the timer thread still runs, so a destructor that hangs is
    // bounded by the same limit as stop().
    service->reset();
    log_to_stderr("sorvel-server stopped");
    return 0;
}
