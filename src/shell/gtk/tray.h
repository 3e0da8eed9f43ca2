#pragma once
#include <memory>
#include <string>

#include "util/result.h"

namespace sorvel {
class AppHandle;
namespace shell {

/// The tray icon with its "Open Sorvel" / "Quit Sorvel" menu. Lives for the
/// whole process once built.
class Tray {
public:
    static Result<std::unique_ptr<Tray>> build(AppHandle& app);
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
