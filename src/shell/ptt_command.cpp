#include "shell/ptt_command.h"

#include <gio/gio.h>

#include <cstdio>

#include "build_config.h"

namespace sorvel::shell {

int send_ptt_command(const std::string& action) {
    if (action != "press" && action != "release") {
        std::fprintf(stderr, "usage: sorvel ptt press|release\n");
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "sorvel: no session bus: %s\n", error->message);
        g_clear_error(&error);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, build::bundle_id, ptt_object_path, ptt_interface,
                                                  action == "press" ? "Press" : "Release", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        gchar* remote = g_dbus_error_get_remote_error(error);
        const bool refused = remote && g_strcmp0(remote, ptt_refused_error) == 0;
        g_free(remote);
        if (absent) {
            std::fprintf(stderr, "sorvel: Sorvel is not running in this session; start it first\n");
        } else if (refused) {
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

}  // namespace sorvel::shell
