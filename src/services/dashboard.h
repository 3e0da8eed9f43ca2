#pragma once
// The dashboard payload: what the main window shows about the account and
// preferences, and the preference commands that change the Store.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "util/result.h"

namespace sorvel {

class AppHandle;
class Settings;

/// Builds the payload from a Store (callers hold the store lock or own a copy).
nlohmann::ordered_json dashboard_value(const Store& store);
/// Builds the payload from a copy of the live Store; a poisoned lock gives the default Store's payload.
nlohmann::ordered_json dashboard_snapshot(Settings& settings);
/// Whether the feedback sheet is due at `now` (Unix seconds).
bool feedback_due(const Store& store, std::uint64_t now);

/// Changes the Store (see Settings::change), then emits `event` with the
/// dashboard payload built under the same lock; answers that payload.
Result<nlohmann::ordered_json> change_and_announce(AppHandle& app, Settings& settings, const char* event,
                                                  const std::function<void(Store&)>& change);

/// Changes the Store (see Settings::change) without an announcement.
Status change_quietly(Settings& settings, const std::function<void(Store&)>& change);

/// Counts one typed dictation: saves the Store and emits "usage-updated" with the payload.
Status record_usage(AppHandle& app, Settings& settings);

/// Logs, then sets the Store's `polish`.
Status set_polish(Settings& settings, bool enabled);
/// Whether the HUD shows the words while the key is held.
Status set_live_words(Settings& settings, bool enabled);
/// Stores "ru" when `lang` is exactly "ru", else "en".
Status set_ui_lang(Settings& settings, const std::string& lang);
/// The dictionary as kept: trimmed, 1 to 60 characters, first of each
/// case-insensitive spelling, at most 500, in the given order.
std::vector<std::string> clean_dictionary(const std::vector<std::string>& words);
/// Replaces the dictionary with the cleaned list and answers it.
Result<std::vector<std::string>> dict_set(Settings& settings, const std::vector<std::string>& words);

}  // namespace sorvel
