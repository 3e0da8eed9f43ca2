#pragma once
// The commands of the account services and of the permission screens.
#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

class AppHandle;
class Catalogue;
struct AppState;

/// Marks onboarding complete, saves, then starts the audio monitor and the
/// push-to-talk shortcuts; answers the payload (or "store lock poisoned").
Result<nlohmann::ordered_json> complete_onboarding(AppHandle& app, AppState& state);
/// Whether the microphone is usable: a default input exists or audio is flowing.
bool microphone_status(AppState& state);
/// Starts the audio monitor even before onboarding is complete, then answers microphone_status.
bool prepare_microphone_access(AppHandle& app, AppState& state);

/// app_state, auth_*, refresh_me, set_polish, set_ui_lang, dict_set,
/// complete_onboarding, list_tickets, create_ticket, submit_feedback,
/// feedback_dismiss, server_health, open_url, autostart_status, set_autostart.
void register_services_commands(Catalogue& catalogue);
/// The permission commands: statuses, prompts, settings panels, the primary
/// button, and platform_info (the platform and session the pages name).
void register_permission_commands(Catalogue& catalogue);

}  // namespace sorvel
