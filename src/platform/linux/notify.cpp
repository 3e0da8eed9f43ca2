/*
 * Shows desktop notifications over the session bus and passes the command of a picked action back
 * to the program. notify sends each action with its command as the key and stores the keys under
 * the id the server returns; on_action_invoked calls the handler only when both id and key are
 * found there. A handler has to be set through on_notification_action first, as notify otherwise
 * leaves the actions out. One mutex guards the handler and the stored keys, and it is not held
 * during bus calls or the handler.
 */
#include "platform/notify.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <set>

namespace sorvel::platform {

namespace {

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";

struct Actions {
    std::mutex mutex;
    std::function<void(const std::string&)> handler;
    /// Notifications shown with actions: their id and the actions' keys,
    /// which are the commands themselves.
    std::map<guint32, std::set<std::string>> shown;
};

Actions& actions_state() {
    static Actions* state = new Actions();  // lives for the process, as the signal subscription does
    return *state;
}

/// ActionInvoked, as the bus delivers it: only from the owner of the
/// server's name (the subscription names it as the sender).
void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer) {
    // g_variant_get needs a value of the type its format names, so other shapes are turned away
    // first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    Actions& state = actions_state();
    std::function<void(const std::string&)> handler;
    std::string command;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto notification = state.shown.find(id);
        if (notification == state.shown.end()) return;  // another program's notification
        if (!notification->second.count(key)) return;
        // `key` points into the signal's parameters, so the command is copied.
        command = key;
        // Called after the lock is released: a handler that calls notify would otherwise block on
        // the same mutex.
        handler = state.handler;
    }
    if (handler) handler(command);
}

}  // namespace

void on_notification_action(std::function<void(const std::string& command)> handler) {
    Actions& state = actions_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const bool first = !state.handler;
        state.handler = std::move(handler);
        // A later call just swaps the handler; a second subscription would run it twice for each
        // pick.
        if (!first) return;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    // The connection is the process's shared one and keeps the subscription.
    g_dbus_connection_signal_subscribe(bus, nullptr, server_name, "ActionInvoked", server_path, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, nullptr, nullptr);
    g_object_unref(bus);
}

bool notify(const std::string& summary, const std::string& body, bool critical,
            const std::vector<NotificationAction>& actions) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    Actions& state = actions_state();
    bool with_actions = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        with_actions = static_cast<bool>(state.handler);
    }
    // The server gives an action's key back when it is picked: the keys are
    // the commands themselves.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::set<std::string> keys;
    if (with_actions)
        for (const NotificationAction& a : actions) {
            // The list is flat, each key followed by its label, so two actions give four strings.
            g_variant_builder_add(&list, "s", a.command.c_str());
            g_variant_builder_add(&list, "s", a.label.c_str());
            keys.insert(a.command);
        }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("sorvel"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(critical ? 2 : 1));
    // Blocks for 2000 ms at most. The 0 replaces no earlier notification, -1 leaves the display
    // time to the server, and g_variant_new ends both builders.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, server_name, server_path, server_name, "Notify",
        g_variant_new("(susssasa{sv}i)", "Sorvel", 0u, "sorvel", summary.c_str(), body.c_str(), &list, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    const bool shown = reply != nullptr;
    if (reply != nullptr) {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        if (!keys.empty()) {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Assigned rather than inserted, so that an id the server gives out again gets the new
            // keys.
            state.shown[id] = std::move(keys);
        }
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return shown;
}

bool notify_once(const std::string& cause, const std::string& summary, const std::string& body,
                 const std::vector<NotificationAction>& actions) {
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // insert tells whether the cause was new; testing and adding in one step lets just one of
        // two simultaneous callers through.
        if (!told.insert(cause).second) return false;
    }
    return notify(summary, body, false, actions);
}

}  // namespace sorvel::platform
