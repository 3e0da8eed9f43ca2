#pragma once
// Whether this machine has a GPU the web views could draw with. Decided from
// the kernel's DRM render nodes, so that no GL library is loaded into the
// process to ask: a software rasteriser is exactly what the answer avoids.
#include <filesystem>
#include <optional>
#include <string>

namespace sorvel::platform {

struct Gpu {
    std::string node;    ///< the render node, e.g. "renderD128"
    std::string driver;  ///< its kernel driver, e.g. "i915"
};

/// The first render node under `sys_class_drm` whose kernel driver drives real
/// graphics hardware; nothing when there is none, or only virtual ones (vgem,
/// vkms, a virtio GPU that may lack 3D).
std::optional<Gpu> find_gpu(const std::filesystem::path& sys_class_drm = "/sys/class/drm");

}  // namespace sorvel::platform
