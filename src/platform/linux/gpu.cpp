#include "platform/gpu.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

namespace sorvel::platform {

std::optional<Gpu> find_gpu(const std::filesystem::path& sys_class_drm) {
    // Render nodes whose drawing ends up on the CPU (or may: a virtio GPU
    // without 3D falls back to a software rasteriser).
    static const std::set<std::string> virtual_drivers{"vgem", "vkms", "virtio_gpu", "virtio-gpu", "simpledrm"};
    std::error_code ec;
    std::vector<std::filesystem::path> nodes;
    for (const auto& entry : std::filesystem::directory_iterator(sys_class_drm, ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(entry.path());
    }
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
        std::error_code link_error;
        auto driver = std::filesystem::read_symlink(node / "device" / "driver", link_error);
        if (link_error) continue;
        std::string name = driver.filename().string();
        if (name.empty() || virtual_drivers.count(name)) continue;
        return Gpu{node.filename().string(), name};
    }
    return std::nullopt;
}

}  // namespace sorvel::platform
