#pragma once
// The wall clock of the account services (feedback schedule and records).
#include <cstdint>
#include <optional>

namespace sorvel {

/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_seconds();
/// Makes now_unix_seconds() answer `seconds` until reset with std::nullopt (tests).
void set_clock_override(std::optional<std::uint64_t> seconds);

}  // namespace sorvel
