// What an application's editable text fields hold, read from its
// accessibility tree: for the tests that type into real applications where
// nothing else can read them back (no keyboard to make an editor save).
//
//   sorvel_read_text APP   prints one JSON line:
//                          {"found":true,"active":true,"texts":["…"]}
//                          APP is the application's accessible name
//                          (kwrite, mousepad, gnome-text-editor, …);
//                          "active": one of its windows is the active one
//   sorvel_read_text --apps prints the accessible names of the applications
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Editors hold few accessibles; a menu-laden tree stays well under this.
constexpr int node_budget = 20000;

struct Found {
    bool active = false;
    std::vector<std::string> texts;
    int visited = 0;
};

bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

void walk(AtspiAccessible* accessible, int depth, Found& found) {
    if (++found.visited > node_budget || depth > 60) return;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    if (error) {
        g_error_free(error);
        return;
    }
    if ((role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW) && has_state(accessible, ATSPI_STATE_ACTIVE))
        found.active = true;
    if (has_state(accessible, ATSPI_STATE_EDITABLE)) {
        if (AtspiText* text = atspi_accessible_get_text_iface(accessible)) {
            const gint count = atspi_text_get_character_count(text, nullptr);
            if (gchar* chars = atspi_text_get_text(text, 0, count, nullptr)) {
                found.texts.emplace_back(chars);
                g_free(chars);
            }
            g_object_unref(text);
        }
    }
    const gint children = atspi_accessible_get_child_count(accessible, nullptr);
    for (gint i = 0; i < children; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr)) {
            walk(child, depth + 1, found);
            g_object_unref(child);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvel_read_text APP | --apps\n");
        return 2;
    }
    if (atspi_init() < 0) {
        std::fprintf(stderr, "sorvel_read_text: no accessibility bus\n");
        return 1;
    }
    const bool list = std::strcmp(argv[1], "--apps") == 0;
    nlohmann::json names = nlohmann::json::array();
    nlohmann::json out = {{"found", false}, {"active", false}, {"texts", nlohmann::json::array()}};
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint apps = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (gint i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        gchar* name = atspi_accessible_get_name(app, nullptr);
        const bool wanted = name && std::strcmp(name, argv[1]) == 0;
        if (name) names.push_back(name);
        g_free(name);
        if (wanted) {
            Found found;
            walk(app, 0, found);
            out["found"] = true;
            out["active"] = out["active"].get<bool>() || found.active;
            for (const std::string& t : found.texts) out["texts"].push_back(t);
        }
        g_object_unref(app);
    }
    if (desktop) g_object_unref(desktop);
    if (list) out = names;
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}
