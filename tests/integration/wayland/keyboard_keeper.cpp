// A virtual keyboard (and pointer) that stays on the compositor's seat for as
// long as this process runs: a headless seat has no keyboard of its own, and
// without one no client gets the keyboard focus. It also sets the seat's
// layout, and clicks where it is told. Driven
// over standard input, one command per line, each answered with one line:
//   layout <name>   -> the keyboard takes the XKB layout <name> and becomes
//                      the seat's current keyboard ("ok" or "error")
//   key <keysym>    -> presses and releases the key of <keysym> in the layout
//   down <keysym>, up <keysym> -> only presses it, only releases it
//   click <x> <y>   -> moves the pointer to output pixel (x, y) of a 1280 × 800
//                      output and clicks the left button there
//   quit
// Prints "ready" once the keyboard exists with the layout given as argument.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <linux/input-event-codes.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

wl_display* g_display = nullptr;
wl_seat* g_seat = nullptr;
zwp_virtual_keyboard_manager_v1* g_manager = nullptr;
zwp_virtual_keyboard_v1* g_keyboard = nullptr;
zwlr_virtual_pointer_manager_v1* g_pointer_manager = nullptr;
zwlr_virtual_pointer_v1* g_pointer = nullptr;
xkb_context* g_xkb = nullptr;
xkb_keymap* g_keymap = nullptr;
/// The keys held, as the modifiers this keyboard reports follow them.
xkb_state* g_state = nullptr;
std::uint32_t g_time = 1;

void on_global(void*, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g_seat)
        g_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        g_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        g_pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

bool set_layout(const std::string& layout) {
    xkb_rule_names names{};
    names.layout = layout.c_str();
    xkb_keymap* keymap = xkb_keymap_new_from_names(g_xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::size_t size = std::strlen(text) + 1;
    int fd = memfd_create("keeper-keymap", MFD_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!ok) {
        xkb_keymap_unref(keymap);
        return false;
    }
    zwp_virtual_keyboard_v1_keymap(g_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    close(fd);
    // A modifiers event makes this the seat's current keyboard, whose keymap
    // the compositor then hands to every client.
    zwp_virtual_keyboard_v1_modifiers(g_keyboard, 0, 0, 0, 0);
    if (g_keymap) xkb_keymap_unref(g_keymap);
    g_keymap = keymap;
    if (g_state) xkb_state_unref(g_state);
    g_state = xkb_state_new(keymap);
    return wl_display_roundtrip(g_display) >= 0;
}

/// Sends the key of `keysym_name` in the layout: pressed, released, or both.
bool send_key(const std::string& keysym_name, bool down, bool up) {
    xkb_keysym_t sym = xkb_keysym_from_name(keysym_name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol || !g_keymap) return false;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(g_keymap); code <= xkb_keymap_max_keycode(g_keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(g_keymap, code, 0, 0, &syms) == 1 && syms[0] == sym) {
            // A virtual keyboard says its modifiers itself: Control held
            // here makes the next key a Control+key.
            auto report = [](xkb_keycode_t key, xkb_key_direction direction) {
                if (!g_state || !(xkb_state_update_key(g_state, key, direction) & XKB_STATE_MODS_EFFECTIVE)) return;
                zwp_virtual_keyboard_v1_modifiers(
                    g_keyboard, xkb_state_serialize_mods(g_state, XKB_STATE_MODS_DEPRESSED),
                    xkb_state_serialize_mods(g_state, XKB_STATE_MODS_LATCHED),
                    xkb_state_serialize_mods(g_state, XKB_STATE_MODS_LOCKED),
                    xkb_state_serialize_layout(g_state, XKB_STATE_LAYOUT_EFFECTIVE));
            };
            if (down) {
                zwp_virtual_keyboard_v1_key(g_keyboard, g_time++, code - 8, WL_KEYBOARD_KEY_STATE_PRESSED);
                report(code, XKB_KEY_DOWN);
            }
            if (up) {
                zwp_virtual_keyboard_v1_key(g_keyboard, g_time++, code - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
                report(code, XKB_KEY_UP);
            }
            return wl_display_roundtrip(g_display) >= 0;
        }
    }
    return false;
}

bool click(int x, int y) {
    if (!g_pointer) return false;
    zwlr_virtual_pointer_v1_motion_absolute(g_pointer, g_time++, x, y, 1280, 800);
    zwlr_virtual_pointer_v1_frame(g_pointer);
    zwlr_virtual_pointer_v1_button(g_pointer, g_time++, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(g_pointer);
    zwlr_virtual_pointer_v1_button(g_pointer, g_time++, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(g_pointer);
    return wl_display_roundtrip(g_display) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_display = wl_display_connect(nullptr);
    if (!g_display) {
        std::fprintf(stderr, "keyboard_keeper: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(g_display);
    wl_registry_add_listener(registry, &registry_listener, nullptr);
    wl_display_roundtrip(g_display);
    if (!g_seat || !g_manager) {
        std::fprintf(stderr, "keyboard_keeper: the compositor offers no seat or no virtual keyboard\n");
        return 1;
    }
    g_xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    g_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g_manager, g_seat);
    if (g_pointer_manager) g_pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g_pointer_manager, g_seat);
    if (!set_layout(argc > 1 ? argv[1] : "us")) {
        std::fprintf(stderr, "keyboard_keeper: cannot set the layout\n");
        return 1;
    }
    std::cout << "{\"ready\":true}" << std::endl;
    std::string line;
    auto answer = [](bool ok) { std::cout << (ok ? "{\"ok\":true}" : "{\"ok\":false}") << std::endl; };
    while (std::getline(std::cin, line)) {
        if (line.rfind("layout ", 0) == 0) answer(set_layout(line.substr(7)));
        else if (line.rfind("key ", 0) == 0) answer(send_key(line.substr(4), true, true));
        else if (line.rfind("down ", 0) == 0) answer(send_key(line.substr(5), true, false));
        else if (line.rfind("up ", 0) == 0) answer(send_key(line.substr(3), false, true));
        else if (line.rfind("click ", 0) == 0) {
            int x = 0, y = 0;
            bool parsed = std::sscanf(line.c_str() + 6, "%d %d", &x, &y) == 2;
            answer(parsed && click(x, y));
        } else if (line == "quit") break;
        else answer(false);
    }
    return 0;
}
