/*
 * Keeps the HUD window in place as an overlay, sizes the main window, turns rounded rectangles
 * into pixel rows, and offers these window controls as commands. Start-up configures the HUD once;
 * a background thread then only sleeps and queues work, so the window calls themselves run on the
 * main thread. Windows are reached by label through AppHandle, and nothing is remembered here
 * between calls. Sizes start in points, are multiplied by the monitor's scale, and pass through
 * the rounding helpers before they become integers.
 */
#include "hud/hud_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "core/commands.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

constexpr const char* hud_label = "hud";
constexpr const char* main_label = "main";
constexpr double hud_width = 200, hud_height = 180;
constexpr double main_width = 460, main_min_height = 360, main_max_height = 900;
constexpr std::chrono::milliseconds maintenance_period{2500};
constexpr std::size_t max_shape_parts = 8;

/// Rounds half away from zero and clamps into [lo, hi]; NaN gives 0.
std::int64_t round_clamped(double value, double lo, double hi) {
    // NaN has to be caught first: clamping lets it through, and converting it to an integer is
    // undefined.
    if (std::isnan(value)) return 0;
    // Clamping comes before the conversion, so an infinite or huge value ends at a bound instead
    // of overflowing.
    return static_cast<std::int64_t>(std::clamp(std::round(value), lo, hi));
}

int round_i32(double value) {
    return static_cast<int>(round_clamped(value, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()));
}

// The result stays 64 bits wide because the upper half of this range does not fit an int. Negative
// values become 0.
std::int64_t round_u32(double value) {
    return round_clamped(value, 0, std::numeric_limits<std::uint32_t>::max());
}

int clamp_i32(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
}

void run_overlay_maintenance(AppHandle& app) {
    name_this_thread("sorvel-hud-keep");
    for (;;) {
        // The sleep comes first, so the first re-assertion happens one full period after the
        // start.
        std::this_thread::sleep_for(maintenance_period);
        // The queued call holds a reference to `app`, and this loop has no exit, so `app` must
        // outlive both the thread and whatever it has queued.
        app.run_on_main([&app] { reassert_hud_overlay(app); });
    }
}

}  // namespace

Rect hud_frame_on(const MonitorInfo& monitor) {
    const Rect& m = monitor.geometry;
    // At scale 1.5 the HUD is 300 × 270 pixels; on a 2560 × 1440 monitor at (0, 0) that gives x =
    // (2560 - 300) / 2 = 1130 and y = 1440 - 270 = 1170. The sums are done in 64 bits so that
    // extreme monitor geometry cannot overflow before the final clamp.
    std::int64_t w = round_i32(hud_width * monitor.scale);
    std::int64_t h = round_i32(hud_height * monitor.scale);
    std::int64_t x = m.x + (static_cast<std::int64_t>(m.width) - w) / 2;  // truncates toward zero
    std::int64_t y = static_cast<std::int64_t>(m.y) + m.height - h;
    return Rect{clamp_i32(x), clamp_i32(y), static_cast<int>(w), static_cast<int>(h)};
}

Status configure_hud_window(AppHandle& app) {
    if (!app.window_exists(hud_label)) return ok_status();
    app.window_apply_overlay(hud_label);
    // Without a known monitor the window keeps its position and is still shown; only a refused
    // move or show is an error.
    if (std::optional<MonitorInfo> monitor = app.window_monitor(hud_label)) {
        Rect frame = hud_frame_on(*monitor);
        if (!app.window_set_position(hud_label, frame.x, frame.y))
            return err("failed to position the hud window");
    }
    if (!app.window_show(hud_label)) return err("failed to show the hud window");
    return ok_status();
}

Status start_overlay_maintenance(AppHandle& app) {
    try {
        // std::thread copies its arguments, so std::ref is needed to hand over the caller's own
        // AppHandle.
        std::thread(run_overlay_maintenance, std::ref(app)).detach();
    } catch (const std::system_error&) {
        return err("failed to spawn thread");
    }
    return ok_status();
}

void reassert_hud_overlay(AppHandle& app) {
    if (app.window_exists(hud_label)) app.window_apply_overlay(hud_label);
}

void set_main_window_height(AppHandle& app, double height) {
    if (!app.window_exists(main_label)) return;
    double scale = 1.0;
    std::optional<MonitorInfo> monitor = app.window_monitor(main_label);
    // The scale is a divisor below, so a zero, negative or non-finite one is passed over and 1.0
    // stays.
    if (monitor && std::isfinite(monitor->scale) && monitor->scale > 0) scale = monitor->scale;
    // Read before the resize, because the old centre is what the new position is computed from.
    std::optional<Rect> frame = app.window_frame(main_label);
    // Panels (a top bar, a task bar) leave the work area; where the shell
    // cannot say, the whole monitor.
    std::optional<Rect> area;
    if (monitor) area = monitor->workarea.width > 0 && monitor->workarea.height > 0 ? monitor->workarea : monitor->geometry;

    double highest = main_max_height;
    // An area 1000 pixels high at scale 1.25 allows 800 points. The result is never below the
    // minimum height, which keeps the next clamp's bounds in order; on a very low screen the
    // window may therefore be taller than the area.
    if (area) highest = std::clamp(area->height / scale, main_min_height, main_max_height);
    double points = std::isnan(height) ? main_min_height : std::clamp(height, main_min_height, highest);
    std::int64_t new_height = round_u32(points * scale);
    std::int64_t new_width = round_u32(main_width * scale);

    // The shell sizes in logical points; the centring below works in physical pixels.
    app.window_set_size(main_label, main_width, points);
    if (frame) {
        // With x = 100, an old width of 600 and a new width of 575, this is 100 + 300 - 287.5 =
        // 112.5, rounded to 113.
        int x = round_i32(frame->x + frame->width / 2.0 - new_width / 2.0);
        int y = round_i32(frame->y + frame->height / 2.0 - new_height / 2.0);
        // The frame may still show a size asked for a moment ago: whatever
        // the centre, the window stays within the work area (its top edge
        // first, where the window's own controls are).
        if (area) {
            // When the window is larger than the area, the inner max raises the upper bound to the
            // area's own edge. The clamp's bounds stay in order and the left or top edge is the
            // one kept visible.
            x = std::clamp<int>(x, area->x, std::max<int>(area->x, area->x + area->width - static_cast<int>(new_width)));
            y = std::clamp<int>(y, area->y, std::max<int>(area->y, area->y + area->height - static_cast<int>(new_height)));
        }
        app.window_set_position(main_label, x, y);
    }
}

// Parts are handled one after another and not united, so the rows of overlapping parts can overlap
// in the answer.
std::vector<Rect> shape_rows(const std::vector<ShapePart>& parts, const Rect& bounds) {
    std::vector<Rect> rows;
    for (const ShapePart& part : parts) {
        // Written as a negated test so that a NaN size is skipped too; the sum is finite only if
        // all four numbers are. A bad radius does not drop the part, it becomes 0 below.
        if (!(part.width > 0 && part.height > 0) || !std::isfinite(part.x + part.y + part.width + part.height)) continue;
        const double left = std::floor(part.x), top = std::floor(part.y);
        const double right = std::ceil(part.x + part.width), bottom = std::ceil(part.y + part.height);
        // Half the shorter side is the largest radius at which opposite corners do not run into
        // each other.
        const double r = std::clamp(std::isfinite(part.radius) ? part.radius : 0.0, 0.0,
                                    std::min(right - left, bottom - top) / 2);
        // The row range is half-open and clipped up front, so a part far larger than the bounds
        // costs no extra steps.
        const int y0 = std::max(bounds.y, round_i32(top)), y1 = std::min(bounds.y + bounds.height, round_i32(bottom));
        for (int y = y0; y < y1; ++y) {
            // How far the row's middle lies into a corner's rounding, and how
            // far in the curve is there.
            const double mid = y + 0.5;
            // With top 0 and radius 8, row 0 has its middle at 0.5 and lies 7.5 into the corner: 8
            // - sqrt(64 - 56.25) is about 5.2, so 5 pixels are cut on each side. Row 4 lies 3.5 in
            // and comes to about 0.8, so nothing is cut. Rounding down keeps pixels that are only
            // partly covered.
            const double into = mid < top + r ? top + r - mid : (mid > bottom - r ? mid - (bottom - r) : 0);
            const double inset = std::floor(r - std::sqrt(std::max(0.0, r * r - into * into)));
            const int x0 = std::max(bounds.x, round_i32(left + inset));
            const int x1 = std::min(bounds.x + bounds.width, round_i32(right - inset));
            if (x1 <= x0) continue;
            // The first row enters as a rectangle of height 0 that starts at `y`, so it passes the
            // merge test below and grows to height 1. Only the latest rectangle is compared, which
            // is enough because a part's rows come from top to bottom.
            Rect& last = rows.empty() ? rows.emplace_back(Rect{x0, y, x1 - x0, 0}) : rows.back();
            if (last.x == x0 && last.width == x1 - x0 && last.y + last.height == y)
                ++last.height;
            else
                rows.push_back(Rect{x0, y, x1 - x0, 1});
        }
    }
    return rows;
}

void register_hud_commands(Catalogue& catalogue) {
    using nlohmann::json;
    catalogue.add("set_hud_visible", {{"visible", ArgType::Boolean}}, CommandKind::Main,
                  [](CommandContext& ctx, const json& args) -> Result<json> {
                      if (args.at("visible").get<bool>())
                          ctx.app.window_show(hud_label);
                      else
                          ctx.app.window_hide(hud_label);
                      return json(nullptr);
                  });
    catalogue.add("set_hud_theme", {{"theme", ArgType::Text}}, CommandKind::Main,
                  [](CommandContext& ctx, const json& args) -> Result<json> {
                      // The text is passed on as it came, and a missing HUD is not an error.
                      if (ctx.app.window_exists(hud_label)) ctx.app.emit("hud-theme", args.at("theme"));
                      return json(nullptr);
                  });
    // The resting breath of the tab, drawn by the shell so that the page
    // sleeps between its steps; refused where the shell cannot move content.
    catalogue.add("set_hud_breathing",
                  {{"period_ms", ArgType::Number}, {"starts", ArgType::NumberArray}, {"rises", ArgType::NumberArray}},
                  CommandKind::Main, [](CommandContext& ctx, const json& args) -> Result<json> {
                      auto motion = content_motion_from(args.at("period_ms").get<double>(), args.at("starts"),
                                                        args.at("rises"));
                      // Whatever content_motion_from rejects becomes the command's own error,
                      // before the window is touched.
                      if (!motion) return Error{motion.error()};
                      if (!ctx.app.window_set_motion(hud_label, *motion))
                          return err("the hud's content cannot be moved here");
                      return json(nullptr);
                  });
    // The visible parts of the HUD as the page lays them out: groups of five
    // numbers (x, y, width, height, corner radius in points). Answers whether
    // the window is cut to them (only where the screen cannot blend it).
    catalogue.add("set_hud_shape", {{"rects", ArgType::NumberArray}}, CommandKind::Main,
                  [](CommandContext& ctx, const json& args) -> Result<json> {
                      const json& numbers = args.at("rects");
                      // Checked before the loop, which reads five numbers at a time without
                      // further bounds tests. An empty list passes and sends no parts.
                      if (numbers.size() % 5 != 0 || numbers.size() > 5 * max_shape_parts)
                          return err("rects: up to " + std::to_string(max_shape_parts) +
                                     " groups of x, y, width, height, radius");
                      std::vector<ShapePart> parts;
                      for (std::size_t i = 0; i < numbers.size(); i += 5) {
                          ShapePart part{numbers[i].get<double>(), numbers[i + 1].get<double>(),
                                         numbers[i + 2].get<double>(), numbers[i + 3].get<double>(),
                                         numbers[i + 4].get<double>()};
                          // One bad group refuses the whole request, so the window never gets part
                          // of a shape. A width or height of 0 is accepted here; shape_rows gives
                          // no rows for it.
                          if (!std::isfinite(part.x + part.y + part.width + part.height + part.radius) ||
                              part.width < 0 || part.height < 0 || part.radius < 0)
                              return err("rects: finite numbers, sizes and radii not negative");
                          parts.push_back(part);
                      }
                      return json(ctx.app.window_set_shape(hud_label, parts));
                  });
    // The HUD's motion has settled: its page is drawn afresh where moving parts leave a trail.
    catalogue.add("hud_settled", {}, CommandKind::Main, [](CommandContext& ctx, const json&) -> Result<json> {
        return json(ctx.app.window_repaint_whole(hud_label));
    });
    catalogue.add("set_window_height", {{"height", ArgType::Number}}, CommandKind::Main,
                  [](CommandContext& ctx, const json& args) -> Result<json> {
                      // Any number is accepted, since the height is clamped inside the call.
                      set_main_window_height(ctx.app, args.at("height").get<double>());
                      return json(nullptr);
                  });
}

}  // namespace sorvel
