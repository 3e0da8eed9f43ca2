/*
 * Answers the system time in whole seconds unless an override is switched on; the shared state is
 * atomic, so threads may read while another sets it.
 */
#include "util/clock.h"

#include <atomic>
#include <chrono>

namespace sorvel {

namespace {
std::atomic<bool> g_overridden{false};
std::atomic<std::uint64_t> g_override{0};
}  // namespace

std::uint64_t now_unix_seconds() {
    if (g_overridden.load()) return g_override.load();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void set_clock_override(std::optional<std::uint64_t> seconds) {
    // Value before flag: a reader that sees the flag finds the value stored.
    if (seconds) g_override.store(*seconds);
    g_overridden.store(seconds.has_value());
}

}  // namespace sorvel
