// A stand-in for the desktop portal on the test's session bus: owns
// org.freedesktop.portal.Desktop and serves GlobalShortcuts and RemoteDesktop
// at /org/freedesktop/portal/desktop with the Request/Response pattern (each
// Response is sent before the call's reply, as a portal may). Its argument is
// a comma-separated list of behaviours:
//   plain                 grants everything
//   refuse=<Method>       answers <Method>'s request with code 1 (cancelled)
//   without=<Interface>   leaves GlobalShortcuts or RemoteDesktop out
//   reject-token          answers a SelectDevices carrying a restore token with code 2
//   no-token              Start hands out no restore token (a version 1 portal)
//   bind=<id>+<id>…       BindShortcuts answers only these shortcuts as bound
//                         (`bind=` alone: none, as KDE's portal may)
// Driven over standard input, one command per line, each answered with one JSON line:
//   calls                 -> {"calls":[{"interface":…,"method":"BindShortcuts","args":[...]}, ...]}
//                            (a key sent on an unknown session has "rejected":true)
//   activate <id>         -> Activated for <id> on the last shortcuts session
//   deactivate <id>       -> Deactivated likewise
//   forget                -> every remote desktop session ends (later keys fail)
// Prints {"ready":true} once it owns the name.
#include <gio/gio.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bus_fake.h"

namespace {

using nlohmann::json;

// Both interfaces are registered on this object, and the request and session paths are built below
// it. A caller ":1.42" that passes handle_token "t1" gets
// /org/freedesktop/portal/desktop/request/1_42/t1.
constexpr const char* desktop_path = "/org/freedesktop/portal/desktop";
// GDBus checks each incoming call against these signatures before on_call runs, so the child
// indexes used there rely on this XML: a changed argument order has to be changed in both places.
// The Request interface is not declared, because its Response signal is emitted directly on a path
// without a registered object.
constexpr const char* introspection = R"(<node>
<interface name='org.freedesktop.portal.GlobalShortcuts'>
  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  <method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>
    <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
  <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
  <property name='version' type='u' access='read'/>
</interface>
<interface name='org.freedesktop.portal.RemoteDesktop'>
  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
  <method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>
    <arg type='o' direction='out'/></method>
  <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
    <arg type='o' direction='out'/></method>
  <method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>
    <arg type='i' direction='in'/><arg type='u' direction='in'/></method>
  <property name='version' type='u' access='read'/>
  <property name='AvailableDeviceTypes' type='u' access='read'/>
</interface>
</node>)";

// State for the whole run, global because the bus callbacks and the line commands both need it.
// The behaviour switches are filled in by main before anything is on the bus; the other fields
// change as calls and commands come in.
struct Fake {
    std::set<std::string> refused;
    std::set<std::string> without;
    bool reject_token = false;
    bool no_token = false;
    /// Shortcut ids BindShortcuts answers as bound; all asked for when unset.
    std::optional<std::set<std::string>> bindable;
    // Grows for as long as the program runs; no command empties it, so `calls` reports the full
    // history and not just what is new since the last query.
    json calls = json::array();
    GDBusConnection* bus = nullptr;
    // Only the latest GlobalShortcuts session is kept, together with the bus name that made it,
    // since the activation signals are sent to that one client.
    std::string shortcut_session, shortcut_owner;
    // Session paths that may send keys. Start adds them and `forget` clears them; CreateSession
    // alone does not put a session here.
    std::set<std::string> desktop_sessions;
    int issued_tokens = 0;
} g;

// Converts recursively and leaves the caller's reference to `v` alone. Call arguments arrive as a
// tuple and so become an array: an (oa{sv}iu) call gives ["/path", {}, 97, 1]. A type with no
// branch here, such as a double, becomes null.
json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        json out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v);
    // Must come before the general container branch: a{sv} is a container too and would otherwise
    // turn into an array of key and value pairs instead of an object.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARDICT)) {
        json out = json::object();
        GVariantIter iter;
        g_variant_iter_init(&iter, v);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // With "&s" the key points into the dictionary and must not be freed, while each value is
        // a new reference that has to be released.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            out[key] = to_json(value);
            g_variant_unref(value);
        }
        return out;
    }
    if (g_variant_is_container(v)) {
        json out = json::array();
        for (gsize i = 0; i < g_variant_n_children(v); ++i) {
            GVariant* child = g_variant_get_child_value(v, i);
            out.push_back(to_json(child));
            g_variant_unref(child);
        }
        return out;
    }
    return nullptr;
}

// Makes a unique bus name usable as a path element: ":1.42" becomes "1_42". Clients work out the
// same string to know their request path before they call.
std::string sender_part(const char* sender) {
    std::string s = sender[0] == ':' ? sender + 1 : sender;
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

// A missing key and a value that is not a string both give "", so callers cannot tell them apart
// from an empty string. The result is a copy and outlives `options`.
std::string option(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

/// Sends the Response on the request's path to `sender`, then the reply.
void respond(GDBusMethodInvocation* invocation, const char* sender, GVariant* options, guint32 code,
             GVariant* results) {
    // The handle token comes from the caller's own options, so `options` must still be referenced
    // here; the callers release it only afterwards.
    const std::string path = std::string(desktop_path) + "/request/" + sender_part(sender) + "/" +
                             option(options, "handle_token");
    // A client that subscribes to this path only once the reply is in misses the signal. The
    // results go out whatever the code is, so a refused request still carries them. "@a{sv}" takes
    // over the floating `results`.
    g_dbus_connection_emit_signal(g.bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
    g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

// Takes over the floating values passed in and returns a floating dictionary for the enclosing
// g_variant_new or builder to take. An empty list is fine, because the builder already knows its
// type.
GVariant* dict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (auto& [key, value] : entries) g_variant_builder_add(&b, "{sv}", key, value);
    return g_variant_builder_end(&b);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    // Recorded before any decision, so refused and rejected calls show up in `calls` as well.
    g.calls.push_back({{"interface", interface}, {"method", method}, {"args", to_json(parameters)}});
    const std::string name = method;
    // Refusal goes by method name alone: `refuse=CreateSession` cancels it on both interfaces. The
    // key-sending method does not look at this code.
    const guint32 code = g.refused.count(name) ? 1 : 0;
    if (name == "CreateSession") {
        GVariant* options = g_variant_get_child_value(parameters, 0);
        const std::string session = std::string(desktop_path) + "/session/" + sender_part(sender) + "/" +
                                    option(options, "session_handle_token");
        // Both interfaces have a CreateSession, but only a shortcuts session is remembered here.
        // It is stored even when the request is refused, and a later one replaces it.
        if (std::string(interface).find("GlobalShortcuts") != std::string::npos) {
            g.shortcut_session = session;
            g.shortcut_owner = sender;
        }
        respond(invocation, sender, options, code, dict({{"session_handle", g_variant_new_string(session.c_str())}}));
        g_variant_unref(options);
    } else if (name == "BindShortcuts") {
        // Answered as a portal does: each bound shortcut with the keys the
        // desktop shows for it.
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        GVariant* list = g_variant_get_child_value(parameters, 1);
        GVariantIter asked;
        g_variant_iter_init(&asked, list);
        const gchar* id = nullptr;
        GVariant* details = nullptr;
        while (g_variant_iter_next(&asked, "(&s@a{sv})", &id, &details)) {
            // An unset `bindable` lets every id through, an empty one lets none through. If "a"
            // and "b" are asked for under `bind=a`, only "a" is answered.
            if (!g.bindable || g.bindable->count(id))
                g_variant_builder_add(&bound, "(s@a{sv})", id,
                                      dict({{"description", g_variant_new_string(option(details, "description").c_str())},
                                            {"trigger_description",
                                             g_variant_new_string(option(details, "preferred_trigger").c_str())}}));
            g_variant_unref(details);
        }
        g_variant_unref(list);
        GVariant* options = g_variant_get_child_value(parameters, 3);
        respond(invocation, sender, options, code, dict({{"shortcuts", g_variant_builder_end(&bound)}}));
        g_variant_unref(options);
    } else if (name == "SelectDevices") {
        GVariant* options = g_variant_get_child_value(parameters, 1);
        // A rejected token wins over `refuse=SelectDevices`, giving code 2 instead of 1. A call
        // with no token, or an empty one, is not affected by reject-token.
        const bool rejected = g.reject_token && !option(options, "restore_token").empty();
        respond(invocation, sender, options, rejected ? 2 : code, dict({}));
        g_variant_unref(options);
    } else if (name == "Start") {
        const gchar* session = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        GVariant* options = g_variant_get_child_value(parameters, 2);
        // From here on keys sent on this session are accepted. The path is taken as the caller
        // gives it and is not compared with those CreateSession handed out.
        if (code == 0) g.desktop_sessions.insert(session);
        // The counter makes each Start's token differ from the one before, and the process id
        // keeps a restarted fake from repeating them: process 4321 issues restore-4321-1, then
        // restore-4321-2. The counter also moves when the token is not handed out.
        const std::string token = "restore-" + std::to_string(getpid()) + "-" + std::to_string(++g.issued_tokens);
        respond(invocation, sender, options, code,
                g.no_token ? dict({{"devices", g_variant_new_uint32(1)}})
                           : dict({{"devices", g_variant_new_uint32(1)},
                                   {"restore_token", g_variant_new_string(token.c_str())}}));
        g_variant_unref(options);
    } else if (name == "NotifyKeyboardKeysym") {
        const gchar* session = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        if (!g.desktop_sessions.count(session)) {
            // The last entry is this very call, pushed at the top of on_call; recording anything
            // else in between would mark the wrong one.
            g.calls.back()["rejected"] = true;
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "no such session");
        } else {
            // The method has no output arguments, so a null value sends the empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
    if (g_strcmp0(property, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(7);
    // Reached for `version`, which both interfaces declare.
    return g_variant_new_uint32(1);
}

// Splits at whitespace, so an argument is a single word and anything after it is ignored. A
// missing argument is left empty.
std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, argument;
    in >> verb >> argument;
    if (verb == "calls") return json{{"calls", g.calls}}.dump();
    if (verb == "activate" || verb == "deactivate") {
        // Without an earlier GlobalShortcuts CreateSession there is no client to send the signal
        // to.
        if (g.shortcut_session.empty()) return R"({"ok":false})";
        // The id is passed on as typed, without checking that BindShortcuts ever answered it as
        // bound.
        g_dbus_connection_emit_signal(
            g.bus, g.shortcut_owner.c_str(), desktop_path, "org.freedesktop.portal.GlobalShortcuts",
            verb == "activate" ? "Activated" : "Deactivated",
            g_variant_new("(ost@a{sv})", g.shortcut_session.c_str(), argument.c_str(), guint64{0}, dict({})), nullptr);
        // Writes the signal out before the command is answered, so it is already on its way when
        // the test reads the answer.
        g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
        return R"({"ok":true})";
    }
    if (verb == "forget") {
        // Later keys get AccessDenied until a Start puts a session back; the shortcuts session is
        // not touched.
        g.desktop_sessions.clear();
        return R"({"ok":true})";
    }
    return R"({"ok":false})";
}

}  // namespace

int main(int argc, char** argv) {
    std::stringstream behaviours(argc > 1 ? argv[1] : "plain");
    for (std::string item; std::getline(behaviours, item, ',');) {
        // rfind with position 0 tests for a prefix, and the substr offset is that prefix's length.
        // "plain" matches no branch and so leaves the defaults, as does an unknown word.
        if (item.rfind("refuse=", 0) == 0) g.refused.insert(item.substr(7));
        else if (item.rfind("without=", 0) == 0) g.without.insert("org.freedesktop.portal." + item.substr(8));
        else if (item == "reject-token") g.reject_token = true;
        else if (item == "no-token") g.no_token = true;
        else if (item.rfind("bind=", 0) == 0) {
            // Set before the ids are read, so that `bind=` alone leaves an empty set, which binds
            // nothing, instead of an unset one, which binds everything. `bind=a+b` gives {a, b}.
            g.bindable.emplace();
            std::stringstream ids(item.substr(5));
            for (std::string id; std::getline(ids, id, '+');) g.bindable->insert(id);
        }
    }
    GError* error = nullptr;
    g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g.bus) {
        std::cerr << "fake_portal: no session bus\n";
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    // The array ends with a null pointer. An interface named by `without=` is never registered, so
    // its methods and its version property both fail for clients.
    for (GDBusInterfaceInfo** iface = node->interfaces; *iface; ++iface)
        if (!g.without.count((*iface)->name))
            g_dbus_connection_register_object(g.bus, desktop_path, *iface, &vtable, nullptr, nullptr, nullptr);
    // The name is taken only after the objects are registered: a client waiting for the name to
    // appear may call at once and must find the interfaces there.
    if (!sorvel::test_support::own_bus_name(g.bus, "org.freedesktop.portal.Desktop")) {
        std::cerr << "fake_portal: cannot own org.freedesktop.portal.Desktop\n";
        return 1;
    }
    sorvel::test_support::serve_line_commands(command);
    return 0;
}
