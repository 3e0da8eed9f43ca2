#pragma once
// The wall clock, in whole seconds, that the desktop program and the service
// read, and that tests can set.
#include <cstdint>
#include <optional>

namespace sorvel {

/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_seconds();
/// Makes now_unix_seconds() answer `seconds` until reset with std::nullopt (tests).
void set_clock_override(std::optional<std::uint64_t> seconds);

}  // namespace sorvel
