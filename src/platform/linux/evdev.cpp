/*
 * Reads kernel input devices as InputEvent values, picks the ones that count as keyboards or
 * pointers, and gives key codes readable names. Opening a node hands its descriptor and libevdev
 * handle to one KeyDevice, which drains the queued events on each read and reports the held keys
 * when the kernel has dropped some. Byte decoding, naming and the directory scan work apart from
 * that object and keep no state of their own.
 */
#include "platform/evdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sorvel {

bool is_event_node(const std::string& name) { return name.rfind("event", 0) == 0; }

// Data may be cut anywhere, so an incomplete tail stays in pending for the next call: with 24-byte
// records, 30 bytes give one event and leave 6.
std::vector<InputEvent> decode_input_events(std::string& pending, const char* data, std::size_t size) {
    pending.append(data, size);
    std::vector<InputEvent> out;
    std::size_t at = 0;
    for (; at + sizeof(input_event) <= pending.size(); at += sizeof(input_event)) {
        input_event raw;
        // The string's bytes need not be aligned for input_event, so the record is copied out, not
        // cast.
        std::memcpy(&raw, pending.data() + at, sizeof raw);
        out.push_back(InputEvent{raw.type, raw.code, raw.value});
    }
    pending.erase(0, at);
    return out;
}

namespace {

class LibevdevDevice final : public KeyDevice {
public:
    LibevdevDevice(int fd, libevdev* dev) : m_fd(fd), m_dev(dev) {}
    ~LibevdevDevice() override {
        // libevdev_free leaves the descriptor open, so it is closed separately.
        libevdev_free(m_dev);
        close(m_fd);
    }
    int fd() const override { return m_fd; }

    // Returns true once the queue is empty and false on any other error; events gathered before
    // the error stay in the vector. resync is written only after a drop and otherwise keeps what
    // the caller passed in.
    bool read(std::vector<InputEvent>& events, std::optional<std::set<std::uint16_t>>& resync) override {
        input_event ev;
        for (;;) {
            int rc = libevdev_next_event(m_dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
                events.push_back(InputEvent{ev.type, ev.code, ev.value});
            } else if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped: libevdev replays the difference; the
                // keys held now are what counts.
                while (libevdev_next_event(m_dev, LIBEVDEV_READ_FLAG_SYNC, &ev) == LIBEVDEV_READ_STATUS_SYNC) {
                }
                std::set<std::uint16_t> down;
                for (unsigned code = 0; code <= KEY_MAX; ++code)
                    if (libevdev_has_event_code(m_dev, EV_KEY, code) && libevdev_get_event_value(m_dev, EV_KEY, code) == 1)
                        down.insert(static_cast<std::uint16_t>(code));
                resync = std::move(down);
                // The held-key set already covers everything up to the drop, so older events go,
                // including any the caller had in the vector; later ones are appended and apply on
                // top of the set.
                events.clear();
            } else if (rc == -EAGAIN) {
                return true;
            } else {
                return false;  // -ENODEV: unplugged
            }
        }
    }

private:
    int m_fd;
    libevdev* m_dev;
};

enum class Wanted { keyboards, keyboards_and_pointers };

std::unique_ptr<KeyDevice> open_device(const std::string& path, Wanted wanted) {
    // Without O_NONBLOCK, read() would block on an empty queue instead of getting -EAGAIN and
    // returning.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    libevdev* dev = nullptr;
    if (libevdev_new_from_fd(fd, &dev) != 0) {
        close(fd);
        return nullptr;
    }
    // Having some EV_KEY codes is not enough, since power buttons report those too; a keyboard
    // needs Space and at least one Alt.
    const bool keyboard = libevdev_has_event_code(dev, EV_KEY, KEY_SPACE) &&
                          (libevdev_has_event_code(dev, EV_KEY, KEY_LEFTALT) ||
                           libevdev_has_event_code(dev, EV_KEY, KEY_RIGHTALT));
    const bool pointer = wanted == Wanted::keyboards_and_pointers && libevdev_has_event_code(dev, EV_KEY, BTN_LEFT);
    if (!keyboard && !pointer) {
        libevdev_free(dev);
        close(fd);
        return nullptr;
    }
    return std::make_unique<LibevdevDevice>(fd, dev);
}

}  // namespace

std::unique_ptr<KeyDevice> open_evdev_keyboard(const std::string& path) { return open_device(path, Wanted::keyboards); }

std::unique_ptr<KeyDevice> open_evdev_keys_or_buttons(const std::string& path) {
    return open_device(path, Wanted::keyboards_and_pointers);
}

std::string input_code_name(std::uint16_t code) {
    switch (code) {
    case BTN_LEFT: return "left button";
    case BTN_RIGHT: return "right button";
    case BTN_MIDDLE: return "middle button";
    case BTN_SIDE: return "back button";
    case BTN_EXTRA: return "forward button";
    case KEY_LEFTCTRL: return "Ctrl";
    case KEY_RIGHTCTRL: return "Right Ctrl";
    case KEY_LEFTSHIFT: return "Shift";
    case KEY_RIGHTSHIFT: return "Right Shift";
    case KEY_LEFTALT: return "Alt";
    case KEY_RIGHTALT: return "Right Alt";
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA: return "Super";
    case KEY_ESC: return "Escape";
    default: break;
    }
    const char* kernel = libevdev_event_code_get_name(EV_KEY, code);
    if (!kernel) return "key " + std::to_string(code);
    std::string name = kernel;
    // KEY_TAB -> Tab, KEY_F4 -> F4, KEY_A -> A, BTN_0 -> button 0
    if (name.rfind("BTN_", 0) == 0) {
        name = name.substr(4);
        // Starting at index 1 keeps the capital: BTN_TASK becomes "Task button".
        for (std::size_t i = 1; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        return name + " button";
    }
    if (name.rfind("KEY_", 0) == 0) name = name.substr(4);
    if (name.size() > 1 && !(name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1]))))
        for (std::size_t i = 1; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}


// The opener's result is a temporary dropped at once, so the scan keeps no device. A folder that
// cannot be opened counts as having no keyboard.
bool readable_keyboard_exists(const std::string& dir, const KeyDeviceOpener& opener) {
    DIR* folder = opendir(dir.c_str());
    if (!folder) return false;
    bool found = false;
    while (dirent* entry = readdir(folder)) {
        if (is_event_node(entry->d_name) && opener(dir + "/" + entry->d_name)) {
            found = true;
            break;
        }
    }
    closedir(folder);
    return found;
}

}  // namespace sorvel
