/*
 * Holds the program's name on the session bus and answers the method calls other processes send to
 * it. claim_program_name comes first: when it gets the name it keeps the connection in `g_bus`,
 * without which serve_program_bus only logs and returns. A process that finds the name taken can
 * call ask_running_program_to_show, which reaches the holder's on_method_call. There the caller's
 * user id is checked before anything else, then the call goes to the history commands, the main
 * window or push-to-talk.
 */
#include "shell/gtk/ptt_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "build_config.h"
#include "core/log.h"
#include "shell/ptt_command.h"

namespace sorvel::shell {

namespace {

// GIO checks incoming calls against this text, so the handlers see only methods and argument types
// declared here. The interface names must agree with the constants used for routing and calling,
// and a new method needs both an entry here and a branch in the handlers.
constexpr const char* introspection =
    "<node>"
    "<interface name='app.sorvel.desktop.PushToTalk'><method name='Press'/><method name='Release'/></interface>"
    "<interface name='app.sorvel.desktop.Program'><method name='ShowMainWindow'/></interface>"
    "<interface name='app.sorvel.desktop.History'>"
    "<method name='List'><arg type='s' name='json' direction='out'/></method>"
    "<method name='Retype'><arg type='u' name='n' direction='in'/></method>"
    "<method name='Retry'><arg type='u' name='n' direction='in'/><arg type='s' name='json' direction='out'/></method>"
    "</interface>"
    "</node>";

// The handlers get a pointer to this with each call, so it has to outlive the registration.
struct Server {
    AppHandle* app = nullptr;
    PttSample sample;
    std::function<void(AppHandle&)> show_main;
    RunCommand run;
};

/// The history's calls, answered when their command answers.
void on_history_call(Server& server, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // List is the case left when neither test below matches, and takes no arguments.
    std::string command = "history_list";
    nlohmann::json args = nlohmann::json::object();
    if (g_strcmp0(method, "Retype") == 0 || g_strcmp0(method, "Retry") == 0) {
        guint32 n = 0;
        g_variant_get(parameters, "(u)", &n);
        command = g_strcmp0(method, "Retype") == 0 ? "history_retype" : "history_retry";
        args["n"] = n;
    }
    // Retype alone declares no out argument; List and Retry return one JSON string.
    const bool answers_json = g_strcmp0(method, "Retype") != 0;
    // The invocation stays valid until a return function consumes it, so it can wait for a late
    // answer. `run` has to call back exactly once, or the caller gets no reply or the invocation
    // is used after its end.
    server.run(command, args, [invocation, answers_json](Result<nlohmann::ordered_json> answer) {
        if (!answer) {
            g_dbus_method_invocation_return_dbus_error(invocation, ptt_refused_error, answer.error().c_str());
            return;
        }
        // D-Bus strings must be valid UTF-8, hence the replacing error handler. The null result
        // stands for an empty reply, which matches Retype's signature.
        g_dbus_method_invocation_return_value(
            invocation, answers_json ? g_variant_new("(s)", answer->dump(-1, ' ', false,
                                                                         nlohmann::ordered_json::error_handler_t::replace)
                                                                 .c_str())
                                     : nullptr);
    });
}

/// The session bus connection that holds the program's name.
GDBusConnection* g_bus = nullptr;

// The caller's user id, asked of the bus itself (a peer cannot claim one).
bool caller_is_this_user(GDBusConnection* connection, const char* sender) {
    GError* error = nullptr;
    // Blocks the calling thread for at most 2 seconds. With no answer in that time, or an error,
    // the caller counts as another user and is refused.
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

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* server = static_cast<Server*>(data);
    // Stays ahead of the branches below, so that no method has an effect before the user is known.
    if (!caller_is_this_user(connection, sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the user running Sorvel may drive it");
        return;
    }
    // This branch may return before the call is answered: the reply is sent when the command calls
    // back.
    if (g_strcmp0(interface, history_interface) == 0) {
        on_history_call(*server, method, parameters, invocation);
        return;
    }
    if (g_strcmp0(method, "ShowMainWindow") == 0) {
        log_event("another launch asked for the main window");
        server->show_main(*server->app);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Only Press and Release get this far, so anything but Press counts as a release. An error
    // from the sample becomes the D-Bus error the caller sees.
    Status done = server->sample(*server->app, g_strcmp0(method, "Press") == 0);
    if (!done) {
        g_dbus_method_invocation_return_dbus_error(invocation, ptt_refused_error, done.error().c_str());
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

// Both calls are synchronous, and the name request waits up to 5 seconds. A missing bus and a
// failed request both end as `no_bus`, so the program can go on without its bus services.
NameClaim claim_program_name() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log_event(std::string("no session bus (") + error->message + "): push-to-talk command unavailable");
        g_clear_error(&error);
        return NameClaim::no_bus;
    }
    // DO_NOT_QUEUE: the name is this process's now, or another's.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", build::bundle_id, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        log_event(std::string("cannot claim the program's name on the session bus: ") + error->message);
        g_clear_error(&error);
        g_object_unref(bus);
        return NameClaim::no_bus;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: primary owner; 4: already the owner.
    if (result == 1 || result == 4) {
        // The reference moves to `g_bus` and is not released, since the name is held only as long
        // as the connection lives.
        g_bus = bus;
        return NameClaim::owned;
    }
    // With queueing off the bus answers 3 when another process owns the name; this one is then not
    // waiting in line for it.
    g_object_unref(bus);
    return NameClaim::taken;
}

Status ask_running_program_to_show() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        Status failed = err(std::string("no session bus: ") + error->message);
        g_clear_error(&error);
        return failed;
    }
    // NO_AUTO_START keeps the bus from launching a program when the holder has ended meanwhile;
    // the call then fails instead. The 5 seconds leave room for the holder's own check of the user
    // id, which may take 2.
    GVariant* reply = g_dbus_connection_call_sync(bus, build::bundle_id, ptt_object_path, program_interface,
                                                  "ShowMainWindow", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        // The message is copied into the status before the error that owns it is cleared.
        Status failed = err(error->message);
        g_clear_error(&error);
        return failed;
    }
    g_variant_unref(reply);
    return ok_status();
}

void serve_program_bus(AppHandle& app, PttSample sample, std::function<void(AppHandle&)> show_main, RunCommand run) {
    if (!g_bus) {
        log_event("push-to-talk command unavailable: the program's name is not held on the session bus");
        return;
    }
    // Static because GIO keeps its address for later calls, long after this function has returned.
    static Server server;
    server = Server{&app, std::move(sample), std::move(show_main), std::move(run)};
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The two empty slots are the property getter and setter; the interfaces declare no
    // properties.
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    // The array ends with a null entry. All three interfaces share one object path and one
    // handler, which tells them apart by interface and method name.
    for (int i = 0; node->interfaces[i]; ++i) {
        GError* error = nullptr;
        // GIO delivers the calls on the main context that is the thread's default at registration,
        // so the thread this runs on decides where the handlers run.
        if (!g_dbus_connection_register_object(g_bus, ptt_object_path, node->interfaces[i], &vtable, &server, nullptr,
                                               &error)) {
            log_event(std::string("push-to-talk command unavailable: ") + error->message);
            g_clear_error(&error);
            return;
        }
    }
    log_event("push-to-talk command ready on the session bus");
}

}  // namespace sorvel::shell
