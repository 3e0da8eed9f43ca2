#pragma once
// The kernel's keyboard devices (/dev/input/event*), read-only and without a
// grab. Reading them needs membership of the `input` group: that is this
// platform's permission to watch the keyboard in a Wayland session.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorvel {

/// One event as the kernel writes it (struct input_event without its time).
struct InputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;  ///< for keys: 1 press, 0 release, 2 auto-repeat
};

/// Splits raw bytes read from an event device into events. `pending` keeps a
/// partial event between reads (a read may end inside one).
std::vector<InputEvent> decode_input_events(std::string& pending, const char* data, std::size_t size);

/// One open keyboard device.
class KeyDevice {
public:
    virtual ~KeyDevice() = default;
    virtual int fd() const = 0;
    /// Reads what is there without blocking: the events, or (after the kernel
    /// dropped some) the keys held now in `resync`. False when the device is gone.
    virtual bool read(std::vector<InputEvent>& events, std::optional<std::set<std::uint16_t>>& resync) = 0;
};

/// Opens the device node at `path` when it is a keyboard this process may
/// read; nothing otherwise.
using KeyDeviceOpener = std::function<std::unique_ptr<KeyDevice>(const std::string& path)>;

/// The kernel's event devices through libevdev: keyboards are the devices
/// with the Alt and Space keys.
std::unique_ptr<KeyDevice> open_evdev_keyboard(const std::string& path);
/// The keyboards as above, and the pointing devices (those with a left
/// button): a click during the push-to-talk hold makes it a chord.
std::unique_ptr<KeyDevice> open_evdev_keys_or_buttons(const std::string& path);

/// How a key or button code is named to the user: "Tab", "F4", "A",
/// "left button"; the kernel's name when there is no shorter one.
std::string input_code_name(std::uint16_t code);

/// True when at least one keyboard under `dir` can be read by this process.
bool readable_keyboard_exists(const std::string& dir = "/dev/input",
                              const KeyDeviceOpener& opener = open_evdev_keyboard);

/// True for the names of event device nodes ("event3").
bool is_event_node(const std::string& name);

}  // namespace sorvel
