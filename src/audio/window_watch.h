#pragma once
// Whether a window exists, as seen from a thread other than the main one.
// Window queries belong to the main thread, so the watcher asks through
// run_on_main and keeps the last answer; at most one question is in flight.
#include <atomic>
#include <memory>
#include <string>

#include "core/app_handle.h"

namespace sorvel {

class WindowWatch {
public:
    WindowWatch(AppHandle& app, std::string label) : m_app(app), m_label(std::move(label)) {}
    /// Asks again, unless a question is still unanswered.
    void refresh() {
        if (m_flags->pending.exchange(true)) return;
        auto flags = m_flags;
        AppHandle* app = &m_app;
        m_app.run_on_main([flags, app, label = m_label] {
            flags->exists.store(app->window_exists(label));
            flags->pending.store(false);
        });
    }
    /// The last answer; false before the first.
    bool exists() const { return m_flags->exists.load(); }

private:
    struct Flags {
        std::atomic<bool> exists{false};
        std::atomic<bool> pending{false};
    };
    AppHandle& m_app;
    std::string m_label;
    // Shared with the task in flight, which may run after the watcher is gone.
    std::shared_ptr<Flags> m_flags = std::make_shared<Flags>();
};

}  // namespace sorvel
