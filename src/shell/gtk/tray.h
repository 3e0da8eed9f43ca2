#pragma once
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace sorvel {
class AppHandle;
namespace shell {

/// The tray icon with its "Open Sorvel" / "Type last dictation again" /
/// "Quit Sorvel" menu. Lives for the whole process once built.
class Tray {
public:
    /// `retype_last` types the newest dictation of the history again.
    static Result<std::unique_ptr<Tray>> build(AppHandle& app, std::function<void()> retype_last);
    /// Words the menu in "ru" or "en".
    void set_language(const std::string& lang);
    ~Tray();

private:
    Tray() = default;
    struct Impl;
    Impl* m_impl = nullptr;
};

}  // namespace shell
}  // namespace sorvel
