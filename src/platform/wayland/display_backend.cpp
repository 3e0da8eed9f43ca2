/*
 * Keeps the process-wide choice of backend in an atomic that starts as x11; choosing only returns
 * an answer, which takes effect once it is passed to set_display_backend.
 */
#include "platform/display_backend.h"

#include <atomic>

#include "platform/wayland/wayland_link.h"

namespace sorvel::platform {

namespace {
std::atomic<DisplayBackend> g_backend{DisplayBackend::x11};
}

std::optional<WaylandFeatures> probe_wayland_display() { return wayland::probe_display(); }

DisplayBackend choose_display_backend() {
    std::optional<WaylandFeatures> wayland = probe_wayland_display();
    // A compositor that answers but lacks layer_shell still gets x11.
    return wayland && wayland->layer_shell ? DisplayBackend::wayland : DisplayBackend::x11;
}

const char* backend_name(DisplayBackend backend) { return backend == DisplayBackend::wayland ? "wayland" : "x11"; }

DisplayBackend display_backend() { return g_backend.load(); }
void set_display_backend(DisplayBackend backend) { g_backend.store(backend); }

}  // namespace sorvel::platform
