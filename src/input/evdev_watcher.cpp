/*
 * Merges the keys of several input devices into one stream of push-to-talk edges, by polling them
 * together with an inotify watch on their folder. start() comes first: it sets up the watch and
 * fills the device list. Each wait() then feeds what the devices report to the one shared tracker,
 * drops devices that failed, and handles folder changes last.
 */
#include "input/evdev_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"

namespace sorvel {

EvdevWatcher::EvdevWatcher(std::string dir, KeyDeviceOpener opener) : m_dir(std::move(dir)), m_opener(std::move(opener)) {}

EvdevWatcher::~EvdevWatcher() {
    if (m_inotify >= 0) close(m_inotify);
}

void EvdevWatcher::open_device(const std::string& name) {
    if (!is_event_node(name)) return;
    const std::string path = m_dir + "/" + name;
    // The same node can be announced several times, or be both listed and announced, and must be
    // opened only once.
    if (std::any_of(m_devices.begin(), m_devices.end(), [&](const Watched& w) { return w.path == path; })) return;
    // A node that the opener turns down is not remembered, so a later attribute change, such as
    // new permissions, tries it again.
    if (auto device = m_opener(path)) {
        log_event("input device watched: " + path);
        // Ids are not reused and do not shift when the list shrinks, unlike indexes, so the
        // tracker can tell devices apart by them.
        m_devices.push_back(Watched{path, std::move(device), m_next_id++});
    }
}

std::size_t EvdevWatcher::start() {
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A node appears, gets its permissions from udev a moment later, or goes.
    if (m_inotify >= 0)
        inotify_add_watch(m_inotify, m_dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
    // Listed only after the watch is in place, so a node that appears in between is not missed. If
    // inotify failed, the devices found here are still watched.
    if (DIR* folder = opendir(m_dir.c_str())) {
        while (dirent* entry = readdir(folder)) open_device(entry->d_name);
        closedir(folder);
    }
    return m_devices.size();
}

std::vector<PttEdge> EvdevWatcher::drop(std::size_t index) {
    log_event("input device gone: " + m_devices[index].path);
    // The tracker is told first, because the id is gone once the entry is erased.
    auto edges = m_tracker.remove_device(m_devices[index].id);
    m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(index));
    return edges;
}

std::vector<PttEdge> EvdevWatcher::read_folder_changes() {
    std::vector<PttEdge> edges;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        // The descriptor does not block, so the loop ends here once the queue is drained.
        if (n <= 0) break;
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            const std::string name = event->len ? event->name : "";
            if (event->mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO)) {
                open_device(name);
            } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                const std::string path = m_dir + "/" + name;
                for (std::size_t i = 0; i < m_devices.size(); ++i)
                    if (m_devices[i].path == path) {
                        for (PttEdge& e : drop(i)) edges.push_back(e);
                        // The erase has shifted the list, so the search must not go on.
                        break;
                    }
            }
            // Records vary in length: the name's padded length follows the fixed header.
            at += sizeof(inotify_event) + event->len;
        }
    }
    return edges;
}

std::vector<PttEdge> EvdevWatcher::wait(int timeout_ms) {
    std::vector<pollfd> fds;
    for (const Watched& w : m_devices) fds.push_back(pollfd{w.device->fd(), POLLIN, 0});
    if (m_inotify >= 0) fds.push_back(pollfd{m_inotify, POLLIN, 0});
    std::vector<PttEdge> edges;
    // A timeout and a failed or interrupted poll both answer no edges.
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return edges;

    // Devices first (in the order they were polled), then the folder.
    const std::size_t polled = m_devices.size();
    // Dropping at once would shift m_devices against fds, so failed devices are noted by id and
    // removed after the loop.
    std::vector<int> gone;
    for (std::size_t i = 0; i < polled; ++i) {
        if (!fds[i].revents) continue;
        std::vector<InputEvent> events;
        std::optional<std::set<std::uint16_t>> resync;
        const bool alive = m_devices[i].device->read(events, resync);
        const int id = m_devices[i].id;
        // The fresh key state goes in before the events, which then apply on top of it.
        if (resync)
            for (PttEdge& e : m_tracker.resync_device(id, *resync)) edges.push_back(e);
        for (const InputEvent& event : events)
            for (PttEdge& e : m_tracker.feed(id, event)) edges.push_back(e);
        if (!alive) gone.push_back(id);
    }
    for (int id : gone)
        for (std::size_t i = 0; i < m_devices.size(); ++i)
            if (m_devices[i].id == id) {
                for (PttEdge& e : drop(i)) edges.push_back(e);
                break;
            }
    // The folder's descriptor was added last, so it is the back entry however many devices there
    // are.
    if (m_inotify >= 0 && fds.back().revents)
        for (PttEdge& e : read_folder_changes()) edges.push_back(e);
    return edges;
}

}  // namespace sorvel
