#pragma once
// A keyboard device made of a FIFO, for the keyboard watcher's tests and
// benchmark (this kernel has no uinput): whoever holds the FIFO's other end
// writes recorded input events into it; closing that end unplugs it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/input.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/evdev.h"

namespace sorvel::test_support {

/// A recorded key event with its SYN_REPORT, as the kernel writes them.
inline std::string recorded_key_event(std::uint16_t code, std::int32_t value) {
    input_event events[2]{};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    return std::string(reinterpret_cast<const char*>(events), sizeof events);
}

/// A device node made of a FIFO: the test writes recorded events into it.
class FifoDevice final : public KeyDevice {
public:
    explicit FifoDevice(int fd) : m_fd(fd) {}
    ~FifoDevice() override { close(m_fd); }
    int fd() const override { return m_fd; }
    bool read(std::vector<InputEvent>& events, std::optional<std::set<std::uint16_t>>&) override {
        char buffer[256];
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n == 0) return false;  // the writer is gone: unplugged
            if (n < 0) return errno == EAGAIN;
            for (const InputEvent& ev : decode_input_events(m_pending, buffer, static_cast<std::size_t>(n)))
                events.push_back(ev);
        }
    }

private:
    int m_fd;
    std::string m_pending;
};

/// Opens a FIFO as a keyboard device; nothing for anything else.
inline std::unique_ptr<KeyDevice> open_fifo_keyboard(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;  // not a "keyboard"
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<FifoDevice>(fd);
}

}  // namespace sorvel::test_support
