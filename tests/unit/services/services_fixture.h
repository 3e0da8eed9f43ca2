#pragma once
// The account services' fixture: Settings whose store.json lives in a fresh
// temporary directory that is also HOME (so the log file lands there too),
// and a FakeApp that records events.
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "services/commands.h"
#include "support/fake_app.h"
#include "support/file_text.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace sorvel::test_support {

/// A fresh directory that is HOME and holds store.json, with the Settings and a FakeApp.
struct ServicesFixture {
    TempDir root{"sorvel-services"};
    std::filesystem::path dir = root.path();
    ScopedEnv home{"HOME", dir.string()};
    Settings settings;
    FakeApp app;
    /// Listening hooks that count their calls instead of opening a microphone.
    int listening_started = 0;
    int microphone_opened = 0;
    bool audio_flowing = false;
    ListeningHooks hooks{
        [this](AppHandle&) { ++listening_started; },
        [this](AppHandle&) { ++microphone_opened; },
        [this] { return audio_flowing; },
    };

    ServicesFixture() { settings.open(store_file()); }

    std::filesystem::path store_file() const { return dir / "config" / "store.json"; }
    std::filesystem::path log_file() const { return dir / ".local/state/sorvel/sorvel.log"; }
    std::filesystem::path feedback_file() const { return dir / "config" / "feedback.jsonl"; }
    Store store() { return **settings.store().lock(); }
    void set_store(const Store& s) { **settings.store().lock() = s; }
};

}  // namespace sorvel::test_support
