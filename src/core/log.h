#pragma once
#include <string_view>

namespace sorvel {

/// Writes one message to standard error and appends "[<unix seconds>] <message>\n"
/// to HOME/Library/Logs/Sorvel/sorvel.log (ill-formed UTF-8 replaced by U+FFFD).
/// Never fails; safe from any thread.
void log_event(std::string_view message);

}  // namespace sorvel
