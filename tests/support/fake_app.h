/*
 * Lets code that needs an AppHandle run without a desktop, so a test can set the state up front
 * and read back what was asked for. Window calls that change something go through op, which turns
 * away labels not in `windows` and logs the others in `ops`; position and size also store into
 * `frames`, which window_frame returns. The event list and the `unheard` set have a mutex each;
 * the window state has none, so calls touching it must not overlap.
 */
#pragma once
// A recording stand-in for the desktop shell: remembers emitted events and
// window operations; run_on_main runs the task at once (tests have no loop).
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app_handle.h"

namespace sorvel::test_support {

class FakeApp : public AppHandle {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
        // Needed beside `payload`, whose plain json type sorts its keys: {"b":1,"a":2} is kept
        // there as {"a":2,"b":1}, while this text keeps b first.
        std::string text;  ///< the payload as the pages receive it, members in the emitted order
    };

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({event, payload, payload.dump()});
    }
    // The task finishes on the caller's own thread before this returns, so a caller holding a
    // non-recursive mutex that the task also locks would deadlock.
    void run_on_main(std::function<void()> task) override { task(); }
    /// Every event has a listener unless a test names it in `unheard`.
    bool has_listener(const std::string& event) override {
        std::lock_guard<std::mutex> lock(m_listen_mutex);
        return !unheard.count(event);
    }
    void set_unheard(const std::string& event, bool unheard_now) {
        std::lock_guard<std::mutex> lock(m_listen_mutex);
        if (unheard_now) unheard.insert(event); else unheard.erase(event);
    }

    bool window_exists(const std::string& label) override { return windows.count(label) > 0; }
    bool window_show(const std::string& l) override { return op("show", l); }
    bool window_hide(const std::string& l) override { return op("hide", l); }
    bool window_minimize(const std::string& l) override { return op("minimize", l); }
    bool window_unminimize(const std::string& l) override { return op("unminimize", l); }
    bool window_focus(const std::string& l) override { return op("focus", l); }
    bool window_present(const std::string& l) override { return op("present", l); }
    // Existence alone decides, so a window still counts as visible after window_hide.
    bool window_is_visible(const std::string& l) override { return window_exists(l); }
    std::optional<Rect> window_frame(const std::string& l) override {
        if (!window_exists(l)) return std::nullopt;
        // A known window that was never placed gets a value-initialised entry here, not nullopt.
        return frames[l];
    }
    bool window_set_position(const std::string& l, int x, int y) override {
        if (!op("position", l)) return false;
        frames[l].x = x;
        frames[l].y = y;
        return true;
    }
    bool window_set_size(const std::string& l, double w, double h) override {
        if (!op("size", l)) return false;
        // Scaled by the monitor's factor at the time of the call, then truncated: 301 at scale 1.5
        // is 451.5, stored as 451.
        frames[l].width = static_cast<int>(w * monitor.scale);
        frames[l].height = static_cast<int>(h * monitor.scale);
        return true;
    }
    std::optional<MonitorInfo> window_monitor(const std::string& l) override {
        if (!window_exists(l)) return std::nullopt;
        return monitor;
    }
    std::optional<std::filesystem::path> config_dir() override { return config; }
    void exit(int status) override { exit_status = status; }

    /// Events named `name`, in order.
    std::vector<nlohmann::json> payloads(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<nlohmann::json> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    std::mutex mutex;
    std::vector<Event> events;
    std::set<std::string> windows{"main", "hud"};
    std::vector<std::string> ops;  ///< "show:main", ...
    std::map<std::string, Rect> frames;
    MonitorInfo monitor{{0, 0, 1440, 900}, 1.0};
    std::optional<std::filesystem::path> config;
    // Stays -1 until exit is called.
    int exit_status = -1;
    std::set<std::string> unheard;  ///< events no page listens to

private:
    std::mutex m_listen_mutex;
    bool op(const char* what, const std::string& label) {
        // A refused call leaves no trace in `ops`.
        if (!window_exists(label)) return false;
        ops.push_back(std::string(what) + ":" + label);
        return true;
    }
};

}  // namespace sorvel::test_support
