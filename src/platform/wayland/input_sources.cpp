/*
 * Works out which of a keymap's four XKB groups the desktop has active, as an index from 0 to 3.
 * In a KDE session KWin is asked over D-Bus; without an answer from it, GNOME's input-source
 * settings are read and the recently used list is matched against the configured one. No state is
 * kept here between calls, and an empty result means the group could not be told.
 */
#include "platform/wayland/input_sources.h"

#include <gio/gio.h>

#include <algorithm>

#include "platform/session.h"

namespace sorvel::platform::wayland {

namespace {

/// Layouts per keymap: XKB has four groups.
constexpr std::uint32_t groups_per_keymap = 4;

std::vector<InputSource> read_sources(GSettings* settings, const char* key) {
    std::vector<InputSource> out;
    GVariant* value = g_settings_get_value(settings, key);
    if (!value) return out;
    // The unpacking format below fits only pairs of strings; a value of another type gives an
    // empty list.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(ss)"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* type = nullptr;
        const gchar* id = nullptr;
        while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) out.emplace_back(type, id);
    }
    g_variant_unref(value);
    return out;
}

bool kde_session() { return desktop_name() == "kde"; }

/// KWin's current layout, where this is a KDE Plasma session and KWin answers.
std::optional<std::uint32_t> kde_active_group() {
    if (!kde_session()) return std::nullopt;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    // Blocks for at most 1000 ms and starts no service; a reply that isn't "(u)" comes back as
    // null.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                                                  "getLayout", nullptr, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::nullopt;
    guint32 index = 0;
    g_variant_get(reply, "(u)", &index);
    g_variant_unref(reply);
    return index % groups_per_keymap;
}

}  // namespace

std::optional<std::uint32_t> active_group(const std::vector<InputSource>& sources,
                                          const std::vector<InputSource>& most_recent) {
    if (sources.empty()) return std::nullopt;
    InputSource current = sources.front();
    // The first recent source still configured wins; with none, the first configured source
    // stands.
    for (const InputSource& recent : most_recent)
        if (std::find(sources.begin(), sources.end(), recent) != sources.end()) {
            current = recent;
            break;
        }
    if (current.first != "xkb") return std::nullopt;
    std::vector<std::string> layouts;
    // Groups count distinct xkb layouts only: with xkb us, ibus anthy, xkb de and de current, the
    // list is us, de and the group 1.
    for (const auto& [type, id] : sources)
        if (type == "xkb" && std::find(layouts.begin(), layouts.end(), id) == layouts.end()) layouts.push_back(id);
    // Always found: current comes from sources and is xkb, so the loop above listed it.
    const auto at = std::find(layouts.begin(), layouts.end(), current.second) - layouts.begin();
    return static_cast<std::uint32_t>(at) % groups_per_keymap;
}

std::optional<std::uint32_t> desktop_active_group() {
    if (std::optional<std::uint32_t> kde = kde_active_group()) return kde;
    constexpr const char* schema_id = "org.gnome.desktop.input-sources";
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    if (!schemas) return std::nullopt;
    // GSettings aborts the program on a missing schema or key, so both are checked before use.
    GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, schema_id, TRUE);
    if (!schema) return std::nullopt;
    const bool has_keys = g_settings_schema_has_key(schema, "sources") && g_settings_schema_has_key(schema, "mru-sources");
    g_settings_schema_unref(schema);
    if (!has_keys) return std::nullopt;
    GSettings* settings = g_settings_new(schema_id);
    auto group = active_group(read_sources(settings, "sources"), read_sources(settings, "mru-sources"));
    g_object_unref(settings);
    return group;
}

std::optional<std::uint32_t> portal_lookup_group() {
    if (kde_session()) return 0;
    return std::nullopt;
}

}  // namespace sorvel::platform::wayland
