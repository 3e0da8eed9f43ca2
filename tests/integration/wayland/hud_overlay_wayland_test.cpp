// The HUD's overlay settings on a headless sway (started by with_sway.sh): a
// layer surface drawn on the bottom edge, centred, above a full-size window
// of another client; a click on it reaches that window, and the keyboard
// focus stays there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integration/input/x_session.h"
#include "integration/typing/text_field.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::DrivenProcess;

struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool magenta(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return p[0] > 200 && p[1] < 60 && p[2] > 200;
    }
};

/// The whole output, through grim, as a binary PPM.
std::optional<Screenshot> screenshot() {
    const auto path = std::filesystem::temp_directory_path() / ("sorvel-hud-" + std::to_string(::getpid()) + ".ppm");
    if (test_support::run({"grim", "-t", "ppm", path.string()}).status != 0) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Screenshot shot;
    in >> magic >> shot.width >> shot.height >> max;
    in.get();
    if (magic != "P6" || max != 255 || shot.width <= 0 || shot.height <= 0) return std::nullopt;
    shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
    in.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
    std::filesystem::remove(path);
    if (!in) return std::nullopt;
    return shot;
}

TEST(HudOverlayOnWayland, ALayerSurfaceOnTheBottomEdgeThatTakesNoClickAndNoFocus) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run me through with_sway.sh";
    ::setenv("GDK_BACKEND", "wayland", 1);
    DrivenProcess keyboard(KEYBOARD_KEEPER, "us");
    ASSERT_TRUE(keyboard.wait_ready());
    Child field({HUD_PROBE, "field"});
    ASSERT_TRUE(field.wait_line("ready ", 20s));
    Child hud({HUD_PROBE, "hud"});
    ASSERT_TRUE(hud.wait_line("ready ", 20s));

    // Drawn flush with the bottom edge and centred: 200 × 180 of magenta
    // spanning x 540..739 and y 620..799 of the 1280 × 800 output.
    std::optional<Screenshot> shot;
    for (int attempt = 0; attempt < 50; ++attempt) {
        shot = screenshot();
        if (shot && shot->magenta(640, 790)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 1280);
    ASSERT_EQ(shot->height, 800);
    for (auto [x, y] : std::vector<std::pair<int, int>>{{540, 620}, {739, 620}, {540, 799}, {739, 799}, {640, 710}})
        EXPECT_TRUE(shot->magenta(x, y)) << x << "," << y;
    for (auto [x, y] : std::vector<std::pair<int, int>>{{537, 790}, {742, 790}, {640, 617}})
        EXPECT_FALSE(shot->magenta(x, y)) << x << "," << y;

    // sway never lists a layer surface among its windows: the field is the
    // only one, and it has the focus.
    auto tree = test_support::run({"swaymsg", "-t", "get_tree"}).out;
    EXPECT_EQ(tree.find("SorvelProbeHud"), std::string::npos);

    // A click on the HUD reaches the window below.
    ASSERT_TRUE(keyboard.command("click 640 790").value("ok", false));
    EXPECT_TRUE(field.wait_line("clicked ", 3s));
    EXPECT_FALSE(hud.wait_line("clicked ", 500ms));

    // Keys still go to the field, through several re-assertions of the HUD.
    std::this_thread::sleep_for(1s);
    auto pressed = keyboard.command("key a");
    ASSERT_TRUE(pressed.value("ok", false));
    EXPECT_EQ(field.wait_line("text ", 3s), std::optional<std::string>("text a"));
}

}  // namespace
}  // namespace sorvel
