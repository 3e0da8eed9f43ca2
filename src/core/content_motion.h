#pragma once
// A small endless vertical motion of a window's whole content, played by the
// shell instead of the page: the page hands over the steps once and the shell
// redraws the window at each step, without waking the page. A step moves the
// content up by `rises[i]` logical pixels from `starts[i]` (a fraction of the
// period) until the next step begins.
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

struct ContentMotion {
    std::chrono::milliseconds period{0};
    std::vector<double> starts;  ///< first 0, increasing, each below 1
    std::vector<double> rises;   ///< logical pixels, upward; one per start
    bool still() const { return starts.empty(); }
};

/// The steps of a motion as the pages send them, checked: the same number of
/// starts and rises (none: the content at rest), at most 64 steps, a period
/// from 100 ms to 60 s, starts from 0 and increasing below 1, rises finite and
/// within 8 px either way.
Result<ContentMotion> content_motion_from(double period_ms, const nlohmann::json& starts,
                                          const nlohmann::json& rises);

struct MotionFrame {
    double rise = 0;                       ///< where the content is drawn now
    std::chrono::milliseconds until_next;  ///< time left until the next step (at least 1 ms)
};

/// The step shown `elapsed` after the motion began, and how long it stays.
/// A still motion stays at 0 for a whole period.
MotionFrame motion_frame(const ContentMotion& motion, std::chrono::milliseconds elapsed);

}  // namespace sorvel
