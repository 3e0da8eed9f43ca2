#include "platform/notify.h"

#include <gio/gio.h>

#include <mutex>
#include <set>

namespace sorvel::platform {

bool notify(const std::string& summary, const std::string& body, bool critical) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("sorvel"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(critical ? 2 : 1));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Sorvel", 0u, "sorvel", summary.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    const bool shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(bus);
    return shown;
}

bool notify_once(const std::string& cause, const std::string& summary, const std::string& body) {
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!told.insert(cause).second) return false;
    }
    return notify(summary, body, false);
}

}  // namespace sorvel::platform
