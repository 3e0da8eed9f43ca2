// A stand-in for the desktop's notification server on the test's session bus:
// owns org.freedesktop.Notifications, keeps every notification it is asked
// to show, and says that the user picked an action when told to. Driven over
// standard input, one command per line, each answered with one JSON line:
//   shown               -> {"shown":[{"id":1,"summary":…,"body":…,"actions":["key","label",…]}, ...]}
//   invoke <id> <key>   -> ActionInvoked(<id>, <key>) to whoever showed it
// Prints {"ready":true} once it owns the name.
#include <gio/gio.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/bus_fake.h"

namespace {

using nlohmann::json;

constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* name = "org.freedesktop.Notifications";
// GDBus checks calls against this XML before on_call() runs: a Notify whose arguments are not
// (susssasa{sv}i) is answered with an error, so the handler can unpack them unchecked. A change to
// the arguments here must be matched in the format string there.
constexpr const char* introspection = R"(<node>
<interface name='org.freedesktop.Notifications'>
  <method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>
    <arg type='s' direction='out'/><arg type='s' direction='out'/></method>
  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
</interface>
</node>)";

// The state both sides share: on_call() records notifications here, and command() reports them and
// looks up whom to signal.
struct Server {
    GDBusConnection* bus = nullptr;
    json shown = json::array();
    std::map<guint32, std::string> senders;
    guint32 next_id = 0;
} g;

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The & formats borrow strings from `parameters`, so they are copied into the JSON before
        // the call is answered. The actions iterator and the hints are handed over instead and
        // must be released here.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        json list = json::array();
        const gchar* item = nullptr;
        while (g_variant_iter_next(actions, "&s", &item)) list.push_back(item);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // Raised before use, so the first id is 1. A call that names a notification to replace
        // also gets a new id and an entry of its own, which keeps earlier ones visible to `shown`.
        const guint32 id = ++g.next_id;
        g.shown.push_back({{"id", id}, {"app", app}, {"summary", summary}, {"body", body}, {"actions", list}});
        // The caller's unique bus name, kept so that a later `invoke` can address that connection
        // alone.
        g.senders[id] = sender;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
        const gchar* caps[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "sorvel-tests", "1", "1.2"));
    } else {
        // CloseNotification ends here with an empty reply; its entry stays in `shown` and no
        // NotificationClosed is sent.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, key;
    guint32 id = 0;
    in >> verb;
    // One pair led by a string makes a JSON object, not an array.
    if (verb == "shown") return json{{"shown", g.shown}}.dump();
    // A missing or non-numeric id fails the extraction. The count() test keeps the lookup below
    // from inserting an empty sender for an unknown id. The key is passed on without comparing it
    // to the notification's actions.
    if (verb == "invoke" && (in >> id >> key) && g.senders.count(id)) {
        g_dbus_connection_emit_signal(g.bus, g.senders[id].c_str(), path, name, "ActionInvoked",
                                      g_variant_new("(us)", id, key.c_str()), nullptr);
        // Emitting only queues the signal; the flush writes it out before the command is answered.
        g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
        return R"({"ok":true})";
    }
    return R"({"ok":false})";
}

}  // namespace

int main() {
    g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!g.bus) {
        std::cerr << "fake_notifications: no session bus\n";
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    // Registered before the name is claimed, so a client that sees the name appear finds the
    // object in place. Calls are dispatched through this thread's main context and wait until it
    // is iterated.
    g_dbus_connection_register_object(g.bus, path, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    if (!sorvel::test_support::own_bus_name(g.bus, name)) {
        std::cerr << "fake_notifications: cannot own " << name << "\n";
        return 1;
    }
    sorvel::test_support::serve_line_commands(command);
    return 0;
}
