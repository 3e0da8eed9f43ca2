#pragma once
// The commands of the account services and of the permission screens.
#include <functional>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

class AppHandle;
class Catalogue;
class Settings;

/// What the onboarding and permission commands start or ask elsewhere: the
/// microphone and the push-to-talk sources. Set up by the program's wiring.
struct ListeningHooks {
    /// Starts the audio monitor and the push-to-talk shortcuts once
    /// onboarding is complete (each at most once).
    std::function<void(AppHandle&)> start_listening;
    /// Starts the audio monitor even before onboarding is complete.
    std::function<void(AppHandle&)> open_microphone;
    /// Whether an input stream is open now.
    std::function<bool()> audio_flowing;
};

/// Marks onboarding complete, saves, then starts listening; answers the
/// payload (or "store lock poisoned").
Result<nlohmann::ordered_json> complete_onboarding(AppHandle& app, Settings& settings, const ListeningHooks& hooks);
/// Whether the microphone is usable: a default input exists or audio is flowing.
bool microphone_status(const ListeningHooks& hooks);
/// Starts the audio monitor even before onboarding is complete, then answers microphone_status.
bool prepare_microphone_access(AppHandle& app, const ListeningHooks& hooks);

/// app_state, auth_*, refresh_me, set_polish, set_live_words, set_ui_lang, dict_set,
/// complete_onboarding, list_tickets, create_ticket, submit_feedback,
/// feedback_dismiss, server_health, open_url, autostart_status, set_autostart.
/// `settings` and `hooks` outlive the catalogue.
void register_services_commands(Catalogue& catalogue, Settings& settings, const ListeningHooks& hooks);
/// The permission commands: statuses, prompts, settings panels, the primary
/// button, and platform_info (the platform and session the pages name).
void register_permission_commands(Catalogue& catalogue, const ListeningHooks& hooks);

}  // namespace sorvel
