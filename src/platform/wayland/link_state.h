#pragma once
// The Wayland objects and the state heard from the compositor, owned by the
// link's thread (see wayland_link.h). Only code running there touches it.
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <optional>
#include <string>

#include "input-method-unstable-v2-client-protocol.h"
#include "platform/wayland/wayland_link.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace sorvel::platform::wayland {

struct LinkState {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    std::uint32_t seat_capabilities = 0;
    wl_keyboard* keyboard = nullptr;
    zwp_input_method_manager_v2* im_manager = nullptr;
    zwp_input_method_v2* input_method = nullptr;
    zwp_virtual_keyboard_manager_v1* vk_manager = nullptr;
    zwp_virtual_keyboard_v1* virtual_keyboard = nullptr;
    xkb_context* xkb = nullptr;
    bool layer_shell = false;

    // The input method, double-buffered as the protocol asks: `pending_*`
    // until the next done event.
    bool im_unavailable = false;
    bool pending_active = false, active = false;
    std::optional<Surrounding> pending_surrounding, surrounding;
    std::uint32_t done_count = 0;

    /// The seat's own keymap as the compositor last sent it (never one that
    /// this process generated), and what the virtual keyboard has now.
    std::string layout_keymap;
    std::string uploaded_keymap;
    std::uint32_t key_time_ms = 0;
};

}  // namespace sorvel::platform::wayland
