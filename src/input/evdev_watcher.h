#pragma once
// Watches every keyboard device in a folder (/dev/input) for the push-to-talk
// keys, read-only and without a grab; keyboards plugged in later are watched
// too, and one that goes away is dropped (its keys count as released).
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/evdev_keys.h"

namespace sorvel {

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

/// True when at least one keyboard under `dir` can be read by this process.
bool readable_keyboard_exists(const std::string& dir = "/dev/input",
                              const KeyDeviceOpener& opener = open_evdev_keyboard);

class EvdevWatcher {
public:
    EvdevWatcher(std::string dir, KeyDeviceOpener opener);
    ~EvdevWatcher();
    EvdevWatcher(const EvdevWatcher&) = delete;
    EvdevWatcher& operator=(const EvdevWatcher&) = delete;

    /// Watches the folder for new and removed devices and opens the
    /// keyboards in it now; answers how many are watched.
    std::size_t start();
    /// Waits up to `timeout_ms` (negative: for ever) for key events or
    /// devices coming and going; answers the edges they caused.
    std::vector<PttKeyEdge> wait(int timeout_ms);
    std::size_t device_count() const { return m_devices.size(); }
    bool alt_down() const { return m_tracker.alt_down(); }

private:
    struct Watched {
        std::string path;
        std::unique_ptr<KeyDevice> device;
        int id;
    };
    void open_device(const std::string& name);
    std::vector<PttKeyEdge> drop(std::size_t index);
    std::vector<PttKeyEdge> read_folder_changes();

    std::string m_dir;
    KeyDeviceOpener m_opener;
    int m_inotify = -1;
    int m_next_id = 0;
    std::vector<Watched> m_devices;
    PttKeyTracker m_tracker;
};

}  // namespace sorvel
