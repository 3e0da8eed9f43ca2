/*
 * Implements the command line side of a running program: each command becomes one blocking D-Bus
 * call, and its outcome becomes an exit status. Arguments are checked before the bus is touched,
 * so a usage error gives 2 even when nothing is running. Failures after that give 1 with a line on
 * standard error. The push-to-talk command reports its own errors, while the history commands
 * share one helper that does the call and the reporting.
 */
#include "shell/ptt_command.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "build_config.h"

namespace sorvel::shell {

namespace {

/// The session bus, or nothing with the reason on standard error.
GDBusConnection* session_bus_or_say() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "sorvel: no session bus: %s\n", error->message);
        g_clear_error(&error);
    }
    return bus;
}

}  // namespace

int send_ptt_command(const std::string& action) {
    if (action != "press" && action != "release") {
        std::fprintf(stderr, "usage: sorvel ptt press|release\n");
        return 2;
    }
    GDBusConnection* bus = session_bus_or_say();
    if (!bus) return 1;
    GError* error = nullptr;
    // No auto-start: the bus must not launch the program just to deliver a key event. The call
    // waits at most 2000 ms and accepts a reply of any type.
    GVariant* reply = g_dbus_connection_call_sync(bus, build::bundle_id, ptt_object_path, ptt_interface,
                                                  action == "press" ? "Press" : "Release", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    // Gives back only this function's reference; the reply and the error do not depend on it.
    g_object_unref(bus);
    if (!reply) {
        // Both codes mean that nobody owns the bus name, so the advice to start the program fits
        // either one.
        const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        // Read before the message is stripped, since the remote name may be encoded in that
        // message. It can be null, hence the test on the next line.
        gchar* remote = g_dbus_error_get_remote_error(error);
        const bool refused = remote && g_strcmp0(remote, ptt_refused_error) == 0;
        g_free(remote);
        if (absent) {
            std::fprintf(stderr, "sorvel: Sorvel is not running in this session; start it first\n");
        } else if (refused) {
            // Turns "GDBus.Error:app.sorvel.desktop.Error.NotStarted: no microphone" into "no
            // microphone".
            g_dbus_error_strip_remote_error(error);
            std::fprintf(stderr, "sorvel: no dictation started: %s\n", error->message);
        } else
            std::fprintf(stderr, "sorvel: the running Sorvel did not take the command: %s\n", error->message);
        g_clear_error(&error);
        return 1;
    }
    g_variant_unref(reply);
    return 0;
}

namespace {

/// Calls `method` of the history; its answer, or the exit status and the
/// reason on standard error.
int call_history(const char* method, GVariant* parameters, const GVariantType* answer_type, GVariant** answer) {
    // On 0 the caller owns `*answer` and must unref it; on 1 there is nothing to release. A null
    // `answer_type` skips the type check, while a reply that does not match a given type counts as
    // a failed call.
    GDBusConnection* bus = session_bus_or_say();
    if (!bus) return 1;
    GError* error = nullptr;
    // Typing again and recognising again can take a while.
    *answer = g_dbus_connection_call_sync(bus, build::bundle_id, ptt_object_path, history_interface, method, parameters,
                                          answer_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 120000, nullptr, &error);
    g_object_unref(bus);
    if (*answer) return 0;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        std::fprintf(stderr, "sorvel: Sorvel is not running in this session; start it first\n");
    } else {
        g_dbus_error_strip_remote_error(error);
        std::fprintf(stderr, "sorvel: %s\n", error->message);
    }
    g_clear_error(&error);
    return 1;
}

/// "2026-12-18 09:41" in local time.
std::string local_time(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // The reentrant form fills the local struct instead of a buffer shared by the whole process.
    localtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

}  // namespace

// `args` must hold at least the command word, or at() throws. Words other than "history" fall
// through to the lower half, where only "retry" is told apart and the rest act as "retype".
int send_history_command(const std::vector<std::string>& args) {
    const std::string& what = args.at(0);
    if (what == "history") {
        const bool as_json = args.size() == 2 && args[1] == "--json";
        if (args.size() > 2 || (args.size() == 2 && !as_json)) {
            std::fprintf(stderr, "usage: sorvel history [--json]\n");
            return 2;
        }
        GVariant* answer = nullptr;
        if (int status = call_history("List", nullptr, G_VARIANT_TYPE("(s)"), &answer); status) return status;
        const gchar* text = nullptr;
        // "&s" borrows the text from `answer`, so the unref has to wait until printing is done.
        g_variant_get(answer, "(&s)", &text);
        if (as_json) {
            std::printf("%s\n", text);
        } else {
            // Exceptions are off: text that does not parse gives a discarded value, which is no
            // array and is looped over as an empty one.
            const nlohmann::json entries = nlohmann::json::parse(text, nullptr, false);
            std::size_t n = 0;
            for (const auto& e : entries.is_array() ? entries : nlohmann::json::array()) {
                std::string words = e.value("text", "");
                // Keeps each dictation on one output line.
                for (char& c : words)
                    if (c == '\n' || c == '\t') c = ' ';
                // The printed number starts at 1 and is the N that retype and retry take. The
                // temporary strings behind c_str() live until printf returns.
                std::printf("%zu  %s  %-18s  %s\n", ++n, local_time(e.value("time", std::int64_t{0})).c_str(),
                            e.value("status", "").c_str(),
                            words.empty() ? ("(" + e.value("error", std::string("no text")) + ")").c_str() : words.c_str());
            }
            if (n == 0) std::printf("The history is empty.\n");
        }
        g_variant_unref(answer);
        return 0;
    }
    // retype [N], retry [N]
    unsigned long n = 1;
    // The tests run left to right, and the digit check comes before strtoul, which would accept
    // "-1" or " 5". "12" sets n to 12; "0" and "1001" are refused, and a number too large for
    // strtoul becomes ULONG_MAX and fails the same limit. Without a second argument n stays 1.
    if (args.size() > 2 || (args.size() == 2 && (args[1].empty() || args[1].find_first_not_of("0123456789") != std::string::npos ||
                                                  (n = std::strtoul(args[1].c_str(), nullptr, 10)) == 0 || n > 1000))) {
        std::fprintf(stderr, "usage: sorvel %s [N]   (N = 1 for the newest dictation)\n", what.c_str());
        return 2;
    }
    const bool retry = what == "retry";
    GVariant* answer = nullptr;
    // The cast loses nothing, as n is at most 1000 here. Retry must answer with a string, which is
    // checked but not printed.
    if (int status = call_history(retry ? "Retry" : "Retype", g_variant_new("(u)", static_cast<guint32>(n)),
                                  retry ? G_VARIANT_TYPE("(s)") : nullptr, &answer);
        status)
        return status;
    g_variant_unref(answer);
    return 0;
}

}  // namespace sorvel::shell
