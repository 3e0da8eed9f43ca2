#pragma once
// The open dictation, guarded by the session lock.
#include <chrono>
#include <optional>

namespace sorvel {

struct SessionState {
    std::optional<std::chrono::steady_clock::time_point> started_at;
    bool active = false;
};

}  // namespace sorvel
