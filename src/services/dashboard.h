#pragma once
// The dashboard payload: what the main window shows about the account and preferences.
#include <nlohmann/json.hpp>

#include "app/store.h"

namespace sorvel {

struct AppState;

/// Builds the payload from a Store (callers hold the store lock or own a copy).
nlohmann::ordered_json dashboard_value(const Store& store);
/// Builds the payload from a copy of the live Store; a poisoned lock gives the default Store's payload.
nlohmann::ordered_json dashboard_snapshot(AppState& state);
/// The Store's onboarding_complete; false when the store lock is poisoned.
bool onboarding_done(AppState& state);

}  // namespace sorvel
