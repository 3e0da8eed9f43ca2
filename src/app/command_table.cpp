#include "app/commands.h"

namespace sorvel {

void register_window_commands(Catalogue& catalogue);

void register_all_commands(Catalogue& catalogue) {
    register_window_commands(catalogue);
}

}  // namespace sorvel
