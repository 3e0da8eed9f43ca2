/*
 * Fills one catalogue by handing it to five register functions in turn, for the window, dictation,
 * HUD, services and permission commands.
 */
#include "app/commands.h"
#include "dictation/session.h"
#include "hud/hud_window.h"
#include "services/commands.h"

namespace sorvel {

void register_window_commands(Catalogue& catalogue);

void register_all_commands(Catalogue& catalogue) {
    register_window_commands(catalogue);
    register_dictation_commands(catalogue);
    register_hud_commands(catalogue);
    register_services_commands(catalogue);
    register_permission_commands(catalogue);
}

}  // namespace sorvel
