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
#include "platform/evdev.h"

namespace sorvel {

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
    std::vector<PttEdge> wait(int timeout_ms);
    std::size_t device_count() const { return m_devices.size(); }
    /// The key state of every watched device together.
    PttKeyTracker& tracker() { return m_tracker; }

private:
    struct Watched {
        std::string path;
        std::unique_ptr<KeyDevice> device;
        int id;
    };
    void open_device(const std::string& name);
    std::vector<PttEdge> drop(std::size_t index);
    std::vector<PttEdge> read_folder_changes();

    std::string m_dir;
    KeyDeviceOpener m_opener;
    int m_inotify = -1;
    int m_next_id = 0;
    std::vector<Watched> m_devices;
    PttKeyTracker m_tracker;
};

}  // namespace sorvel
