#pragma once
// What the stand-ins for desktop services on the test's session bus share:
// owning the service's name, and answering the test's commands, one line on
// standard input each, with one line on standard output, until the input ends.
#include <gio/gio.h>

#include <functional>
#include <iostream>
#include <string>

namespace sorvel::test_support {

/// True once this connection is the primary owner of `name`.
inline bool own_bus_name(GDBusConnection* bus, const char* name) {
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 reply = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
    }
    return reply == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

/// Prints {"ready":true}, then runs the default main loop, answering each
/// line of standard input with `command(line)` ("quit" or the input's end
/// stops it).
inline void serve_line_commands(std::function<std::string(const std::string&)> command) {
    struct State {
        GMainLoop* loop;
        std::function<std::string(const std::string&)> command;
    } state{g_main_loop_new(nullptr, FALSE), std::move(command)};
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            gchar* line = nullptr;
            if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
                g_main_loop_quit(s->loop);
                return G_SOURCE_REMOVE;
            }
            std::string text = g_strstrip(line);
            g_free(line);
            if (text == "quit") {
                g_main_loop_quit(s->loop);
                return G_SOURCE_REMOVE;
            }
            std::cout << s->command(text) << std::endl;
            return G_SOURCE_CONTINUE;
        },
        &state);
    std::cout << R"({"ready":true})" << std::endl;
    g_main_loop_run(state.loop);
}

}  // namespace sorvel::test_support
