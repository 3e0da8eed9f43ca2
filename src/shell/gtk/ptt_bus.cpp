#include "shell/gtk/ptt_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "core/log.h"
#include "build_config.h"
#include "shell/ptt_command.h"

namespace sorvel::shell {

namespace {

constexpr const char* introspection =
    "<node><interface name='app.sorvel.desktop.PushToTalk'>"
    "<method name='Press'/><method name='Release'/>"
    "</interface></node>";

struct Server {
    AppHandle* app;
    PttSample sample;
    bool held = false;  ///< the command line's own latch, like the Alt key's
};

// The caller's user id, asked of the bus itself (a peer cannot claim one).
bool caller_is_this_user(GDBusConnection* connection, const char* sender) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    return uid == static_cast<guint32>(getuid());
}

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* server = static_cast<Server*>(data);
    if (!caller_is_this_user(connection, sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the user running Sorvel may drive it");
        return;
    }
    const bool press = g_strcmp0(method, "Press") == 0;
    server->sample(*server->app, press, server->held);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

void serve_ptt_commands(AppHandle& app, PttSample sample) {
    static Server server{&app, std::move(sample)};
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, build::bundle_id, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection* connection, const gchar*, gpointer) {
            GError* error = nullptr;
            if (!g_dbus_connection_register_object(connection, ptt_object_path, node->interfaces[0], &vtable, &server,
                                                   nullptr, &error)) {
                log_event(std::string("push-to-talk command unavailable: ") + error->message);
                g_clear_error(&error);
            }
        },
        +[](GDBusConnection*, const gchar*, gpointer) { log_event("push-to-talk command ready on the session bus"); },
        +[](GDBusConnection* connection, const gchar*, gpointer) {
            log_event(connection ? "push-to-talk command unavailable: another process holds the bus name"
                                 : "push-to-talk command unavailable: no session bus");
        },
        nullptr, nullptr);
}

}  // namespace sorvel::shell
