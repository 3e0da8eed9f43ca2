/*
 * Holds the latest press total in one atomic, so one thread may store it while another reads;
 * minus one marks that none was stored yet.
 */
#include "platform/user_activity.h"

#include <atomic>

namespace sorvel::platform {

namespace {
constexpr std::int64_t not_counted = -1;
std::atomic<std::int64_t> g_presses{not_counted};
}  // namespace

void note_user_presses(std::uint64_t total) { g_presses.store(static_cast<std::int64_t>(total)); }

std::optional<std::uint64_t> user_presses() {
    const std::int64_t n = g_presses.load();
    if (n == not_counted) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

}  // namespace sorvel::platform
