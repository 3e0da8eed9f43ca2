/*
 * Keeps one record of the latest typing, replaced or cleared by each remember_typed, and gives out
 * its last character only while press count and focused window still match.
 */
#include "platform/linux/last_typed.h"

#include <mutex>

#include "platform/linux/xtest_typing.h"
#include "platform/user_activity.h"
#include "util/utf8.h"

namespace sorvel::platform {

namespace {

struct LastTyped {
    unsigned long window = 0;
    std::uint64_t presses = 0;
    char32_t last = 0;
};

std::mutex g_mutex;
std::optional<LastTyped> g_last;  ///< guarded by g_mutex

}  // namespace

void remember_typed(std::string_view text, std::optional<unsigned long> window, std::optional<std::uint64_t> presses) {
    const std::u32string chars = utf8::decode(text);
    std::lock_guard<std::mutex> lock(g_mutex);
    // An older record goes too, so it cannot answer for typing that came after it.
    if (!window || !presses || chars.empty()) {
        g_last.reset();
        return;
    }
    g_last = LastTyped{*window, *presses, chars.back()};
}

std::optional<char32_t> char_before_caret_by_last_typing() {
    std::optional<LastTyped> last;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Copied out so that the count and focus queries run without the lock.
        last = g_last;
    }
    if (!last || user_presses() != last->presses) return std::nullopt;
    if (focused_x_window() != last->window) return std::nullopt;
    return last->last;
}

}  // namespace sorvel::platform
