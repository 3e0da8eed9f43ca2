/*
 * Checks the steps a page sends and builds a ContentMotion from them, then works out which step
 * shows at a given moment. The first function refuses the whole motion at the first bad value. The
 * second relies on what it lets through: a first start of 0, rising starts and one rise per start.
 * Neither keeps any state, so frames can be asked for at any elapsed time and in any order.
 */
#include "core/content_motion.h"

#include <algorithm>
#include <cmath>

namespace sorvel {

namespace {

constexpr std::size_t k_max_steps = 64;
constexpr double k_min_period_ms = 100, k_max_period_ms = 60'000;
constexpr double k_max_rise_px = 8;

}  // namespace

Result<ContentMotion> content_motion_from(double period_ms, const nlohmann::json& starts,
                                          const nlohmann::json& rises) {
    if (!starts.is_array() || !rises.is_array() || starts.size() != rises.size())
        return err("a motion needs as many starts as rises");
    if (starts.size() > k_max_steps) return err("a motion has at most 64 steps");
    if (!std::isfinite(period_ms) || period_ms < k_min_period_ms || period_ms > k_max_period_ms)
        return err("a motion's period lies between 100 ms and 60 s");
    ContentMotion motion;
    motion.period = std::chrono::milliseconds(std::lround(period_ms));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (!starts[i].is_number() || !rises[i].is_number()) return err("a motion's steps are numbers");
        const double start = starts[i].get<double>(), rise = rises[i].get<double>();
        // back() is read only from the second step on, when starts already holds one. Starts 0,
        // 0.5, 0.5 fail at the third, as equal is not greater.
        const bool in_order = i == 0 ? start == 0 : start > motion.starts.back() && start < 1;
        if (!std::isfinite(start) || !in_order)
            return err("a motion's steps start at 0 and follow each other within the period");
        if (!std::isfinite(rise) || std::fabs(rise) > k_max_rise_px)
            return err("a motion moves the content by at most 8 px");
        motion.starts.push_back(start);
        motion.rises.push_back(rise);
    }
    return motion;
}

MotionFrame motion_frame(const ContentMotion& motion, std::chrono::milliseconds elapsed) {
    using std::chrono::milliseconds;
    const auto period = std::max<milliseconds::rep>(motion.period.count(), 1);
    if (motion.still()) return {0, milliseconds(period)};
    // % keeps the sign of the dividend, so adding a period and reducing again brings a negative
    // time into range: -30 with period 100 gives 70.
    const auto into = ((elapsed.count() % period) + period) % period;
    const double phase = static_cast<double>(into) / static_cast<double>(period);
    std::size_t i = motion.starts.size() - 1;
    while (i > 0 && motion.starts[i] > phase) --i;
    const double next = i + 1 < motion.starts.size() ? motion.starts[i + 1] : 1.0;
    // Rounded up so that a redraw at that time finds the step begun: period 1000, next start
    // 0.3335 and 100 ms in give 334 - 100 = 234.
    const auto next_at = static_cast<milliseconds::rep>(std::ceil(next * static_cast<double>(period)));
    return {motion.rises[i], milliseconds(std::max<milliseconds::rep>(next_at - into, 1))};
}

}  // namespace sorvel
