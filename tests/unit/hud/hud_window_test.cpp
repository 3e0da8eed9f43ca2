/*
 * Checks the HUD's placement, shape and motion and the main window's height against a fake shell.
 * Command tests send JSON through `call` or `reply_to` into a catalogue, then read the effect from
 * what `OverlayApp` recorded: `ops` for the order of window calls, `frames` for places, `motions`
 * and `shapes` for values that reached the shell. The calculations in `hud_frame_on`, `shape_rows`
 * and `motion_frame` are called directly with worked numbers. The apps are local to their tests,
 * so no record carries over from one to another.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "hud/hud_window.h"
#include "support/fake_app.h"

using namespace sorvel;
using nlohmann::json;

namespace {

/// The fake shell, also recording overlay requests and able to refuse a move.
struct OverlayApp : test_support::FakeApp {
    // A missing window or content that cannot move returns before anything is recorded, so the
    // size of `motions` counts accepted requests only.
    bool window_set_motion(const std::string& label, const ContentMotion& motion) override {
        if (!window_exists(label) || !moves_content) return false;
        motions.push_back(motion);
        return true;
    }
    // The switches of this fake start in the cooperative state; a test changes the one whose
    // failure it is about.
    bool moves_content = true;
    std::vector<ContentMotion> motions;
    // The entry goes into the same `ops` list as the base class's position, show and hide entries,
    // which is what lets a test check the order between them.
    bool window_apply_overlay(const std::string& label) override {
        if (!window_exists(label)) return false;
        ops.push_back("overlay:" + label);
        return true;
    }
    // A refused move does not reach the base class, so it leaves no "position:" entry in `ops`.
    bool window_set_position(const std::string& label, int x, int y) override {
        if (refuse_moves) return false;
        return FakeApp::window_set_position(label, x, y);
    }
    std::optional<MonitorInfo> window_monitor(const std::string& label) override {
        if (monitor_unknown) return std::nullopt;
        return FakeApp::window_monitor(label);
    }
    // The parts are recorded even when `shapes_apply` is false: the shell was asked, and its
    // answer is a separate matter. The shape test relies on this when it counts two recorded
    // shapes although the second was answered with false.
    bool window_set_shape(const std::string& label, const std::vector<ShapePart>& parts) override {
        if (!window_exists(label)) return false;
        shapes.push_back(parts);
        return shapes_apply;
    }
    bool refuse_moves = false;
    bool monitor_unknown = false;
    bool shapes_apply = true;
    std::vector<std::vector<ShapePart>> shapes;
};

// Runs one command on a fresh catalogue. The callback writes into a local variable, so the reply
// is expected before `dispatch` returns; without one the caller gets the error "no reply" instead
// of reading an empty optional.
Result<json> reply_to(OverlayApp& app, const std::string& name, const json& args) {
    Catalogue catalogue;
    register_hud_commands(catalogue);
    CommandContext ctx{app};
    std::optional<Result<json>> reply;
    dispatch(catalogue, ctx, name, args, [&](Result<json> r) { reply = std::move(r); });
    return reply ? std::move(*reply) : Result<json>(err("no reply"));
}

// For commands that must succeed. An error marks the test as failed and yields the text "failed",
// so the reply is never dereferenced without a value; tests that expect a refusal use `reply_to`.
json call(OverlayApp& app, const std::string& name, const json& args) {
    Result<json> reply = reply_to(app, name, args);
    EXPECT_TRUE(reply.ok()) << name;
    return reply.ok() ? *reply : json("failed");
}

/// The steps of the HUD's resting breath, as the page sends them.
const json breath_starts = {0, 0.1416, 0.25, 0.3584, 0.6416, 0.75, 0.8584};
// Paired by index with the starts: from 0.3584 to 0.6416 of the period the rise is 1.5, its
// highest.
const json breath_rises = {0, 0.5, 1, 1.5, 1, 0.5, 0};

}  // namespace

// The HUD is 200 × 180 points, multiplied by the scale, centred across and flush with the bottom
// edge. At scale 1.25 on 2400 × 1500 that is 250 × 225, so x = (2400 - 250) / 2 = 1075 and y =
// 1500 - 225 = 1275. The monitor's own origin is added, negative or not. For a width of 101 the
// half is -49.5 and becomes -49.
TEST(HudPlacement, BottomCentreOfTheMonitorInPhysicalPixels) {
    struct Case {
        MonitorInfo monitor;
        Rect frame;
    } cases[] = {
        {{{0, 0, 1440, 900}, 1.0}, {620, 720, 200, 180}},
        {{{0, 0, 2880, 1800}, 2.0}, {1240, 1440, 400, 360}},   // 1440 × 900 points at scale 2
        {{{1440, 0, 1920, 1080}, 1.0}, {2300, 900, 200, 180}}, // second monitor to the right
        {{{-1920, 200, 1920, 1080}, 1.0}, {-1060, 1100, 200, 180}},
        {{{0, 0, 1441, 900}, 1.0}, {620, 720, 200, 180}},       // odd width: the half truncates
        {{{0, 0, 101, 100}, 1.0}, {-49, -80, 200, 180}},        // truncation is toward zero
        {{{0, 0, 2400, 1500}, 1.25}, {1075, 1275, 250, 225}},
        {{{0, 0, 2160, 1350}, 1.5}, {930, 1080, 300, 270}},
    };
    for (const auto& tc : cases) {
        Rect got = hud_frame_on(tc.monitor);
        EXPECT_EQ(got, tc.frame) << tc.monitor.geometry.width << "x" << tc.monitor.geometry.height << " @"
                                 << tc.monitor.scale << " -> " << got.x << "," << got.y << " " << got.width << "x"
                                 << got.height;
    }
}

TEST(HudConfigure, AppliesTheOverlayThenPlacesAndShows) {
    OverlayApp app;
    ASSERT_TRUE(configure_hud_window(app).ok());
    EXPECT_EQ(app.ops, (std::vector<std::string>{"overlay:hud", "position:hud", "show:hud"}));
    // The same place as in the first row of the placement table: (1440 - 200) / 2 across and 900 -
    // 180 down.
    EXPECT_EQ(app.frames["hud"].x, 620);
    EXPECT_EQ(app.frames["hud"].y, 720);
}

// Not knowing the monitor is no failure: the HUD is shown where it is, without a move.
TEST(HudConfigure, UnknownMonitorSkipsPlacement) {
    OverlayApp app;
    app.monitor_unknown = true;
    ASSERT_TRUE(configure_hud_window(app).ok());
    EXPECT_EQ(app.ops, (std::vector<std::string>{"overlay:hud", "show:hud"}));
}

// A missing HUD and a refused move are treated differently. The first is a success without any
// window call; the second is an error that ends the sequence after the overlay, so the HUD is not
// shown in a wrong place.
TEST(HudConfigure, NoHudSucceedsDoingNothingAndARefusedMoveFails) {
    OverlayApp none;
    none.windows = {"main"};
    EXPECT_TRUE(configure_hud_window(none).ok());
    EXPECT_TRUE(none.ops.empty());

    OverlayApp stuck;
    stuck.refuse_moves = true;
    Status status = configure_hud_window(stuck);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "failed to position the hud window");
    EXPECT_EQ(stuck.ops, (std::vector<std::string>{"overlay:hud"}));
}

TEST(HudMaintenance, ReassertAppliesTheOverlayOnlyWhenTheHudExists) {
    OverlayApp app;
    reassert_hud_overlay(app);
    EXPECT_EQ(app.ops, (std::vector<std::string>{"overlay:hud"}));
    app.windows = {"main"};
    reassert_hud_overlay(app);
    // Still one entry, the one from the first call.
    EXPECT_EQ(app.ops.size(), 1u);
}

// The theme's name is not checked against a list, so "sepia" travels on just like "dark". Without
// a HUD both commands still reply null, and neither an event nor a window call is made.
TEST(HudCommands, VisibleShowsOrHidesAndThemeIsPassedOn) {
    OverlayApp app;
    EXPECT_EQ(call(app, "set_hud_visible", {{"visible", false}}), json(nullptr));
    EXPECT_EQ(call(app, "set_hud_visible", {{"visible", true}}), json(nullptr));
    EXPECT_EQ(app.ops, (std::vector<std::string>{"hide:hud", "show:hud"}));

    EXPECT_EQ(call(app, "set_hud_theme", {{"theme", "dark"}}), json(nullptr));
    EXPECT_EQ(call(app, "set_hud_theme", {{"theme", "sepia"}}), json(nullptr));
    EXPECT_EQ(app.payloads("hud-theme"), (std::vector<json>{"dark", "sepia"}));

    OverlayApp no_hud;
    no_hud.windows = {"main"};
    EXPECT_EQ(call(no_hud, "set_hud_theme", {{"theme", "dark"}}), json(nullptr));
    EXPECT_EQ(call(no_hud, "set_hud_visible", {{"visible", true}}), json(nullptr));
    EXPECT_TRUE(no_hud.events.empty());
    EXPECT_TRUE(no_hud.ops.empty());
}

TEST(HudCommands, BreathingIsHandedToTheShellCheckedOrRefused) {
    OverlayApp app;
    EXPECT_EQ(call(app, "set_hud_breathing", {{"period_ms", 4600}, {"starts", breath_starts}, {"rises", breath_rises}}),
              json(nullptr));
    // Two empty lists are a valid request: they stand for content at rest and reach the shell as a
    // motion whose `still()` is true.
    EXPECT_EQ(call(app, "set_hud_breathing", {{"period_ms", 4600}, {"starts", json::array()}, {"rises", json::array()}}),
              json(nullptr));
    ASSERT_EQ(app.motions.size(), 2u);
    EXPECT_EQ(app.motions[0].period, std::chrono::milliseconds(4600));
    EXPECT_EQ(app.motions[0].rises, breath_rises.get<std::vector<double>>());
    EXPECT_TRUE(app.motions[1].still());

    // Each row breaks one rule. The limits show in the numbers: a start of 1 is already the end of
    // the period and too late, two equal starts do not follow each other, and a rise of 9 is above
    // the limit of 8. The last row fails earlier, when the argument's type is read, and so carries
    // the command's name in its error.
    struct Case {
        json args;
        std::string error;
    } refused[] = {
        {{{"period_ms", 4600}, {"starts", {0, 0.5}}, {"rises", {0}}}, "a motion needs as many starts as rises"},
        {{{"period_ms", 50}, {"starts", {0}}, {"rises", {1}}}, "a motion's period lies between 100 ms and 60 s"},
        {{{"period_ms", 4600}, {"starts", {0.1, 0.5}}, {"rises", {0, 1}}},
         "a motion's steps start at 0 and follow each other within the period"},
        {{{"period_ms", 4600}, {"starts", {0, 0.5, 0.5}}, {"rises", {0, 1, 0}}},
         "a motion's steps start at 0 and follow each other within the period"},
        {{{"period_ms", 4600}, {"starts", {0, 1}}, {"rises", {0, 1}}},
         "a motion's steps start at 0 and follow each other within the period"},
        {{{"period_ms", 4600}, {"starts", {0, 0.5}}, {"rises", {0, 9}}}, "a motion moves the content by at most 8 px"},
        {{{"period_ms", 4600}, {"starts", {0, "a"}}, {"rises", {0, 1}}},
         "command set_hud_breathing: argument `starts` must be an array of numbers"},
    };
    for (const auto& c : refused) {
        Result<json> reply = reply_to(app, "set_hud_breathing", c.args);
        ASSERT_FALSE(reply.ok()) << c.args.dump();
        EXPECT_EQ(reply.error(), c.error) << c.args.dump();
    }
    // Unchanged since the two valid requests: a refused motion must not get as far as the shell.
    EXPECT_EQ(app.motions.size(), 2u);

    // The same valid motion as at the start, now refused by the shell itself, which gives the
    // caller an error of its own.
    app.moves_content = false;
    Result<json> reply =
        reply_to(app, "set_hud_breathing", {{"period_ms", 4600}, {"starts", breath_starts}, {"rises", breath_rises}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "the hud's content cannot be moved here");
}

TEST(HudShape, APillIsCutAlongItsCornersAndClippedToTheWindow) {
    const Rect window{0, 0, 200, 180};
    // The resting tab: 64 × 34 with 17 px ends, its lower half below the window.
    std::vector<Rect> rows = shape_rows({{68, 154, 64, 34, 17}}, window);
    ASSERT_FALSE(rows.empty());
    // The minimum starts at the window's bottom and the maximum at 0, so any row inside the window
    // replaces them.
    int covered = 0, top = 180, bottom = 0, widest = 0;
    for (const Rect& r : rows) {
        EXPECT_TRUE(r.x >= 68 && r.x + r.width <= 132 && r.y >= 154 && r.y + r.height <= 180)
            << r.x << "," << r.y << " " << r.width << "x" << r.height;
        covered += r.width * r.height;
        top = std::min(top, r.y);
        bottom = std::max(bottom, r.y + r.height);
        widest = std::max(widest, r.width);
    }
    EXPECT_EQ(top, 154);
    EXPECT_EQ(bottom, 180);
    EXPECT_EQ(widest, 64);
    EXPECT_LT(rows.front().width, 64 - 2 * 10) << "the top row lies in the rounded ends";
    // Uncut, the visible part would cover 64 × 26 = 1664 pixels. The two upper corners of radius
    // 17 take away about 2 × 17² × (1 - π/4) = 124 of them, which leaves the sum between the two
    // bounds without fixing how a single edge pixel is rounded.
    EXPECT_LT(covered, 64 * 26);
    EXPECT_GT(covered, 64 * 26 - 200);
    // Rows of one span are one rectangle: the straight middle is not cut up.
    EXPECT_LT(rows.size(), 26u);

    // Square corners and fractional edges, rounded outward; nothing empty.
    EXPECT_EQ(shape_rows({{10.4, 20.6, 30.2, 5, 0}, {0, 0, 0, 10, 0}}, window),
              (std::vector<Rect>{{10, 20, 31, 6}}));
    // A part wholly to the right of the window leaves nothing after clipping.
    EXPECT_TRUE(shape_rows({{300, 10, 20, 20, 4}}, window).empty());
}

// The page sends a flat list, five numbers to a part: x, y, width, height, radius. Ten numbers
// therefore make two parts, and the reply passes on whether the shell could apply them.
TEST(HudShape, ThePageSendsItsPartsAndLearnsWhetherTheCutHolds) {
    OverlayApp app;
    EXPECT_EQ(call(app, "set_hud_shape", {{"rects", {68, 154, 64, 34, 17, 8, 92, 184, 18, 0}}}), json(true));
    ASSERT_EQ(app.shapes.size(), 1u);
    ASSERT_EQ(app.shapes[0].size(), 2u);
    // The seventh number of the list, the second of the second part.
    EXPECT_EQ(app.shapes[0][1].y, 92);
    EXPECT_EQ(app.shapes[0][0].radius, 17);
    app.shapes_apply = false;
    // An empty list is a valid request. The false here is the shell's answer, not a refusal of the
    // arguments.
    EXPECT_EQ(call(app, "set_hud_shape", {{"rects", json::array()}}), json(false));

    // In order: a count that is no multiple of five, a negative width, a negative radius, and nine
    // parts that are well formed one by one but too many together.
    const char* refused[] = {R"([1, 2, 3])", R"([0, 0, -1, 5, 0])", R"([0, 0, 5, 5, -2])",
                             R"([0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0, 0,0,1,1,0])"};
    for (const char* rects : refused) {
        Result<json> reply = reply_to(app, "set_hud_shape", {{"rects", json::parse(rects)}});
        EXPECT_FALSE(reply.ok()) << rects;
    }
    // The two valid requests, the empty one included; the refused lists were stopped before the
    // shell.
    EXPECT_EQ(app.shapes.size(), 2u);
}

// A step holds from its start, inclusive, until the next start. The time to the next step is
// rounded up, so a timer set to it does not fire while the old step still applies: at 651 ms the
// next start, 651.36, is 0.36 ms away and the answer is 1. Elapsed time wraps at the period, so
// 6600 ms equals 2000 ms, and 46,000,652 ms lies 652 ms into a cycle after 10,000 whole ones.
TEST(ContentMotion, EachMomentShowsItsStepUntilTheNext) {
    auto motion = content_motion_from(4600, breath_starts, breath_rises);
    ASSERT_TRUE(motion.ok());
    using std::chrono::milliseconds;
    struct Case {
        long elapsed_ms;
        double rise;
        long until_next_ms;
    } cases[] = {
        {0, 0, 652},          // 0.1416 × 4600 = 651.36, rounded up
        {651, 0, 1},
        {652, 0.5, 498},      // 0.25 × 4600 = 1150
        {1150, 1, 499},
        {2000, 1.5, 952},     // the top is held longest
        {4300, 0, 300},       // the last step lasts to the end of the cycle
        {4600 + 2000, 1.5, 952},
        {46000 * 1000 + 652, 0.5, 498},
    };
    for (const auto& c : cases) {
        MotionFrame frame = motion_frame(*motion, milliseconds(c.elapsed_ms));
        EXPECT_EQ(frame.rise, c.rise) << c.elapsed_ms;
        EXPECT_EQ(frame.until_next.count(), c.until_next_ms) << c.elapsed_ms;
    }
    // Without steps the rise is 0, and the wait is still at least 1 ms, so a loop that sleeps for
    // it cannot spin.
    ContentMotion still;
    still.period = milliseconds(4600);
    EXPECT_EQ(motion_frame(still, milliseconds(123)).rise, 0);
    EXPECT_GE(motion_frame(still, milliseconds(123)).until_next.count(), 1);
}

// The height in points is clamped to 360 at least and the monitor's height at most, then scaled,
// and the window keeps its centre. From y 50 and height 800 the centre is 450; a request for 200
// becomes 360, so y = 450 - 180 = 270. Only then is the frame pushed back onto the monitor: a
// window at 1200, 700 would land at y 920 and is moved to x 1440 - 460 = 980 and y 900 - 360 =
// 540.
TEST(MainWindowHeight, ClampsKeepsTheWidthAndTheCentre) {
    struct Case {
        double scale;
        Rect before;
        double height;
        Rect after;  // physical pixels
    } cases[] = {
        // 460 × 800 points centred on 1440 × 900 at scale 1
        {1.0, {490, 50, 460, 800}, 200, {490, 270, 460, 360}},
        {1.0, {490, 50, 460, 800}, 2000, {490, 0, 460, 900}},
        {1.0, {490, 50, 460, 800}, 600, {490, 150, 460, 600}},
        {1.0, {490, 50, 460, 800}, 360, {490, 270, 460, 360}},
        {1.0, {490, 50, 460, 800}, -5, {490, 270, 460, 360}},
        // a window that is narrower than 460 widens around its centre
        {1.0, {100, 100, 300, 400}, 400, {20, 100, 460, 400}},
        // halves round away from zero
        {1.0, {491, 51, 461, 801}, 500, {492, 202, 460, 500}},
        // scale 2: sizes in physical pixels double
        {2.0, {980, 100, 920, 1600}, 200, {980, 540, 920, 720}},
        {2.0, {980, 100, 920, 1600}, 2000, {980, 0, 920, 1800}},
        // a frame that still shows the old size at the new place: kept on the monitor
        {1.0, {490, 270, 460, 800}, 800, {490, 100, 460, 800}},
        {1.0, {1200, 700, 460, 800}, 360, {980, 540, 460, 360}},
    };
    for (const auto& tc : cases) {
        OverlayApp app;
        app.monitor.scale = tc.scale;
        // Geometry is in physical pixels, so the 1440 × 900 points grow with the scale; leaving
        // them unscaled would halve the limits in the scale 2 rows.
        app.monitor.geometry = {0, 0, static_cast<int>(1440 * tc.scale), static_cast<int>(900 * tc.scale)};
        app.frames["main"] = tc.before;
        EXPECT_EQ(call(app, "set_window_height", {{"height", tc.height}}), json(nullptr));
        const Rect& got = app.frames["main"];
        EXPECT_EQ(got, tc.after) << "height " << tc.height << " -> " << got.x << "," << got.y << " " << got.width
                                 << "x" << got.height;
    }
}

// Panels take part of the monitor (a top bar, a task bar): the window's
// height and place stay within what they leave, the work area.
TEST(MainWindowHeight, StaysWithinTheWorkArea) {
    // The upper limit is now the work area's height, and the centre still comes from the old
    // frame. With y -16 and height 833 the centre is 400.5; a height of 400 gives 200.5, rounded
    // to 201. At scale 2 the requested 900 points are 1800 pixels, cut to the 1536 available. When
    // even 360 does not fit, the least height wins and the window runs past the bottom.
    struct Case {
        double scale;
        Rect monitor, workarea, before;
        double height;
        Rect after;  // physical pixels
    } cases[] = {
        // a 32 px top bar over an 800 px screen
        {1.0, {0, 0, 1280, 800}, {0, 32, 1280, 768}, {410, 0, 460, 800}, 900, {410, 32, 460, 768}},
        {1.0, {0, 0, 1280, 800}, {0, 32, 1280, 768}, {410, 0, 460, 800}, 500, {410, 150, 460, 500}},
        // a 44 px task bar at the bottom; the frame started above the screen
        {1.0, {0, 0, 1280, 800}, {0, 0, 1280, 756}, {410, -16, 460, 833}, 900, {410, 0, 460, 756}},
        {1.0, {0, 0, 1280, 800}, {0, 0, 1280, 756}, {410, -16, 460, 833}, 400, {410, 201, 460, 400}},
        // scale 2: the work area in physical pixels, the height in points
        {2.0, {0, 0, 2560, 1600}, {0, 64, 2560, 1536}, {820, 0, 920, 1600}, 900, {820, 64, 920, 1536}},
        // a work area lower than the least height: the least height, its top
        // edge (with the window's controls) at the work area's top
        {1.0, {0, 0, 1280, 400}, {0, 100, 1280, 300}, {410, 0, 460, 400}, 900, {410, 100, 460, 360}},
    };
    for (const auto& tc : cases) {
        OverlayApp app;
        app.monitor = {tc.monitor, tc.scale, tc.workarea};
        app.frames["main"] = tc.before;
        EXPECT_EQ(call(app, "set_window_height", {{"height", tc.height}}), json(nullptr));
        const Rect& got = app.frames["main"];
        EXPECT_EQ(got, tc.after) << "height " << tc.height << " -> " << got.x << "," << got.y << " " << got.width
                                 << "x" << got.height;
    }
}

// With the HUD as the sole window the command replies null, and the HUD is not resized in the main
// window's place.
TEST(MainWindowHeight, WithoutAMainWindowNothingHappens) {
    OverlayApp app;
    app.windows = {"hud"};
    EXPECT_EQ(call(app, "set_window_height", {{"height", 500}}), json(nullptr));
    EXPECT_TRUE(app.ops.empty());
}
