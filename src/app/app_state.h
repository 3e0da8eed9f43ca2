#pragma once
// The one shared state object of the program. Created once at start-up and
// never copied: commands get a reference, threads hold the shared handles.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/store.h"
#include "audio/capture.h"
#include "dictation/session.h"
#include "util/mutex.h"

namespace sorvel {

struct AppState {
    std::shared_ptr<Mutex<CaptureState>> capture = std::make_shared<Mutex<CaptureState>>();
    std::shared_ptr<std::atomic<bool>> polish = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Mutex<Store>> store = std::make_shared<Mutex<Store>>();
    std::shared_ptr<Mutex<std::optional<std::filesystem::path>>> store_path =
        std::make_shared<Mutex<std::optional<std::filesystem::path>>>();
    Mutex<SessionState> session;
    std::atomic<bool> monitor_started{false};
    std::atomic<bool> stream_running{false};
    /// When the input stream last delivered a block (steady clock, ns since
    /// its epoch); 0 before the first.
    std::atomic<std::int64_t> last_block_ns{0};
    /// Wakes the audio monitor when a recording starts or ends.
    CaptureSignal capture_signal;
    std::atomic<bool> shortcuts_registered{false};
    /// Set once Alt+Space and Control+Alt+Space are reported by X key grabs or
    /// by the desktop's global shortcuts: the keyboard watcher leaves them alone then.
    std::atomic<bool> shortcuts_bound{false};
};

}  // namespace sorvel
