// The HUD overlay settings on a real GTK window under Xvfb: another
// application's text field keeps the keyboard focus while the HUD is shown and
// re-asserted, and a click at the HUD's position reaches the window below.
// The probe's --plain mode (an ordinary window) is the control case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "integration/input/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using sorvel::test_support::Child;
using sorvel::test_support::Xvfb;

namespace {

Window window_id(const std::optional<std::string>& ready_line) {
    return ready_line ? std::strtoul(ready_line->c_str() + std::strlen("ready "), nullptr, 16) : 0;
}

/// True when `w` is `ancestor` or lies inside it.
bool inside(Display* d, Window w, Window ancestor) {
    while (w != 0 && w != PointerRoot) {
        if (w == ancestor) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root) return parent == ancestor;
        w = parent;
    }
    return false;
}

std::vector<std::string> atom_list(Display* d, Window w, const char* property) {
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &left, &data) == Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            out.push_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

int stacking_index(Display* d, Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int at = -1;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i)
            if (children[i] == w) at = static_cast<int>(i);  // bottom to top
        if (children) XFree(children);
    }
    return at;
}

struct Scene {
    Xvfb xvfb;
    std::unique_ptr<Child> field, hud;
    Window field_window = 0, hud_window = 0;
    Display* display = nullptr;

    explicit Scene(bool plain) {
        if (xvfb.display().empty()) return;
        field = std::make_unique<Child>(std::vector<std::string>{HUD_PROBE, "field"}, true);
        field_window = window_id(field->wait_line("ready ", 20s));
        if (!field_window) return;
        auto focused = sorvel::test_support::run(
            {"xdotool", "windowfocus", "--sync", std::to_string(field_window)});
        if (focused.status != 0) return;
        std::vector<std::string> args{HUD_PROBE, "hud"};
        if (plain) args.push_back("--plain");
        hud = std::make_unique<Child>(args, true);
        hud_window = window_id(hud->wait_line("ready ", 20s));
        display = XOpenDisplay(nullptr);
    }
    ~Scene() {
        if (display) XCloseDisplay(display);
    }
    bool ready() const { return display && field_window && hud_window; }

    /// Samples the keyboard focus every 100 ms for `span`; true when the field held it throughout.
    bool field_keeps_focus(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            if (!inside(display, focus, field_window)) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    void click_hud_centre() {
        EXPECT_EQ(sorvel::test_support::run({"xdotool", "mousemove", "720", "810", "click", "1"}).status, 0);
    }
};

}  // namespace

TEST(HudOverlay, TheFieldKeepsFocusAndClicksFallThrough) {
    Scene scene(false);
    ASSERT_TRUE(scene.ready()) << "Xvfb or the probe windows did not come up";

    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(scene.display, scene.hud_window, &attrs));
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(scene.display, scene.hud_window, DefaultRootWindow(scene.display), 0, 0, &x, &y, &child);
    EXPECT_EQ((std::vector<int>{x, y, attrs.width, attrs.height}), (std::vector<int>{620, 720, 200, 180}));
    EXPECT_EQ(attrs.depth, 32) << "transparent windows need the RGBA visual";
    EXPECT_EQ(attrs.map_state, IsViewable);

    // Shown and re-asserted every 250 ms for 5 s: the focus never moves.
    EXPECT_TRUE(scene.field_keeps_focus(5s));
    EXPECT_GT(stacking_index(scene.display, scene.hud_window), stacking_index(scene.display, scene.field_window))
        << "the HUD is in front of the field's window";

    // Typing still reaches the field.
    EXPECT_EQ(sorvel::test_support::run({"xdotool", "type", "--delay", "30", "ok"}).status, 0);
    EXPECT_TRUE(scene.field->wait_line("text ok", 3s));

    // A click where the HUD is goes to the window below it.
    scene.click_hud_centre();
    EXPECT_EQ(scene.field->wait_line("clicked ", 3s), std::optional<std::string>("clicked 720 810"));
    EXPECT_FALSE(scene.hud->wait_line("clicked ", 500ms));

    // What a window manager reads: never focused, no decorations, notification
    // type, above others, on every workspace, out of the task bar and pager.
    XWMHints* hints = XGetWMHints(scene.display, scene.hud_window);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    EXPECT_EQ(atom_list(scene.display, scene.hud_window, "_NET_WM_WINDOW_TYPE"),
              (std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"}));
    auto state = atom_list(scene.display, scene.hud_window, "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                          "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_TRUE(has(state, s)) << s;
}

TEST(HudOverlay, AnOrdinaryWindowInItsPlaceTakesFocusAndClicks) {
    Scene scene(true);
    ASSERT_TRUE(scene.ready()) << "Xvfb or the probe windows did not come up";
    EXPECT_FALSE(scene.field_keeps_focus(2s));
    scene.click_hud_centre();
    EXPECT_TRUE(scene.hud->wait_line("clicked 720 810", 3s));
    EXPECT_FALSE(scene.field->wait_line("clicked ", 500ms));
}
