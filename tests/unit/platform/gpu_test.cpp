/*
 * Checks that find_gpu picks the first render node with a real driver, using a made-up
 * /sys/class/drm tree. fake_drm builds the folders and links for each case, find_gpu reads the
 * driver through them, and the tree is removed again. Card nodes and virtual drivers have to be
 * skipped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/gpu.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {

/// A /sys/class/drm as the kernel lays it out: each node links to its device
/// folder, whose "device" (the hardware) links to its driver.
fs::path fake_drm(const std::string& name, const std::vector<std::pair<std::string, std::string>>& nodes) {
    fs::path root = fs::temp_directory_path() / ("sorvel-drm-" + name + "-" + std::to_string(::getpid()));
    // Leftovers under the same name would make the symlink calls below throw.
    fs::remove_all(root);
    fs::create_directories(root / "drm");
    for (const auto& [node, driver] : nodes) {
        fs::create_directories(root / "drivers" / driver);
        fs::create_directories(root / "devices" / node / "device");
        // The link's target ends in the driver's name, as in drivers/i915.
        fs::create_directory_symlink(root / "drivers" / driver, root / "devices" / node / "device" / "driver");
        fs::create_directory_symlink(root / "devices" / node, root / "drm" / node);
    }
    return root / "drm";
}

}  // namespace

TEST(FindGpu, TakesTheFirstRenderNodeOfARealDriver) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> nodes;
        std::optional<std::string> driver;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"intel", {{"renderD128", "i915"}}, "i915"},
        {"only virtual nodes", {{"renderD128", "vgem"}, {"renderD129", "virtio_gpu"}}, std::nullopt},
        {"virtual first, then amd", {{"renderD128", "vkms"}, {"renderD129", "amdgpu"}}, "amdgpu"},
        {"card nodes are not render nodes", {{"card0", "i915"}}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path drm = fake_drm(std::to_string(n++), c.nodes);
        auto gpu = platform::find_gpu(drm);
        // Turned into an optional name so that "no GPU" and a driver compare alike.
        EXPECT_EQ(gpu ? std::optional<std::string>(gpu->driver) : std::nullopt, c.driver) << c.name;
        // The parent, because drivers and devices sit beside drm.
        fs::remove_all(drm.parent_path());
    }
    EXPECT_FALSE(platform::find_gpu("/nonexistent/drm")) << "no sysfs: no GPU";
}
