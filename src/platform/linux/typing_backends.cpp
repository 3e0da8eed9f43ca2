// The session's ways of typing, best first: the input method where a native
// text input takes it, the virtual keyboard for other native clients, the
// RemoteDesktop portal where the compositor has no virtual keyboard (GNOME),
// and XTest for X clients (every window on X11, XWayland ones in a Wayland
// session) and where nothing else is left.
#include "platform/typing_backends.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/display_backend.h"
#include "platform/linux/last_typed.h"
#include "platform/linux/xtest_typing.h"
#include "platform/session.h"
#include "platform/text_input.h"
#include "platform/user_activity.h"
#include "platform/wayland/typing.h"
#include "util/env.h"
#include "util/utf8.h"

namespace sorvel::platform {

namespace {

/// Where only keys exist, a tab goes as a space: a Tab key moves the focus
/// out of the field, and the rest of the text would go elsewhere.
std::string keys_text(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\t', ' ');
    return out;
}

bool wayland_typing() { return display_backend() == DisplayBackend::wayland || display_session_name() == "wayland"; }

const TypingBackend* entry_named(std::span<const TypingBackend> backends, std::string_view id) {
    for (const TypingBackend& b : backends)
        if (b.id == id) return &b;
    return nullptr;
}

/// The session and the focused client, as the table asks them.
TypingSituation read_typing_situation(bool for_permission) {
    TypingSituation s;
    if (wayland_typing()) {
        if (std::optional<wayland::LinkView> view = wayland::read_link()) {
            s.wayland = true;
            s.input_method = view->input_method;
            s.input_method_active = view->input_method_active;
            s.virtual_keyboard = view->virtual_keyboard;
            // Asked only where it could be chosen: a D-Bus round trip.
            if (!s.virtual_keyboard) s.portal = wayland::portal_present();
        }
        // A native text input with the input method has the keyboard focus,
        // so no X window has it: the X server need not be asked.
        s.x_client_focused = !s.input_method_active && x11_window_focused();
    } else {
        s.x_client_focused = true;
    }
    if (for_permission) s.x_server = xtest_available();
    return s;
}

}  // namespace

const TypingBackend* choose_typing_backend(std::span<const TypingBackend> backends, const TypingSituation& situation,
                                           std::string_view forced) {
    if (const TypingBackend* named = entry_named(backends, forced)) return named;
    for (const TypingBackend& b : backends)
        if (b.suits(situation)) return &b;
    return nullptr;
}

Status type_with(std::span<const TypingBackend> backends, const TypingSituation& situation, std::string_view forced,
                 std::string_view text, const TypingBackend** used) {
    if (used) *used = nullptr;
    if (text.empty()) return ok_status();
    const TypingBackend* chosen = choose_typing_backend(backends, situation, forced);
    if (!chosen) return err("no way of typing suits the focused window");
    if (Status typed = chosen->type(text, situation); !typed) return typed;
    if (used) *used = chosen;
    log_event("inserted " + std::to_string(utf8::decode(text).size()) + " chars via " + std::string(chosen->name) +
              " (no clipboard)");
    return ok_status();
}

bool typing_permitted(std::span<const TypingBackend> backends, const TypingSituation& situation,
                      std::string_view forced, bool ask) {
    const TypingBackend* first = entry_named(backends, forced);
    for (std::size_t i = 0; !first && i < backends.size(); ++i)
        if (backends[i].offered(situation)) first = &backends[i];
    if (!first) return false;
    return first->consent ? first->consent(ask) : true;
}

bool typing_allowed_for_focus(std::span<const TypingBackend> backends, const TypingSituation& situation,
                              std::string_view forced) {
    const TypingBackend* chosen = choose_typing_backend(backends, situation, forced);
    if (!chosen) return false;
    return chosen->consent ? chosen->consent(true) : true;
}

std::span<const TypingBackend> session_typing_backends() {
    using S = TypingSituation;
    static const std::vector<TypingBackend> table = {
        {"input-method", "the input method", [](const S& s) { return s.input_method; },
         [](const S& s) { return s.input_method_active; },
         [](std::string_view text, const S&) { return wayland::commit_text(text); }, {}},
        {"virtual-keyboard", "the virtual keyboard", [](const S& s) { return s.virtual_keyboard; },
         [](const S& s) { return s.virtual_keyboard && !s.x_client_focused; },
         [](std::string_view text, const S& s) { return wayland::type_keys(keys_text(text), s.x_client_focused); }, {},
         true},
        {"remote-desktop", "the RemoteDesktop portal", [](const S& s) { return s.portal; },
         [](const S& s) { return s.portal && !s.x_client_focused; },
         [](std::string_view text, const S&) { return wayland::type_through_portal(keys_text(text)); },
         [](bool ask) { return wayland::portal_consent(ask); }, true},
        // Spoken of as keystrokes, as the log has always said of it.
        {"xtest", "keystrokes", [](const S& s) { return s.x_server; }, [](const S&) { return true; },
         [](std::string_view text, const S&) { return insert_text_xtest(keys_text(text)); }, {}, true},
    };
    return table;
}


bool session_typing_permitted(bool ask) {
    return typing_permitted(session_typing_backends(), read_typing_situation(true), env_or("SORVEL_TYPING", ""), ask);
}

bool session_typing_allowed_for_focus() {
    return typing_allowed_for_focus(session_typing_backends(), read_typing_situation(false), env_or("SORVEL_TYPING", ""));
}

namespace {
thread_local bool t_went_as_keys = false;
}  // namespace

bool last_text_went_as_keys() { return t_went_as_keys; }

Status insert_text(std::string_view text) {
    t_went_as_keys = false;
    if (text.empty()) return ok_status();
    // A press during the typing counts as one after it.
    const std::optional<std::uint64_t> presses = user_presses();
    const TypingSituation situation = read_typing_situation(false);
    const TypingBackend* used = nullptr;
    Status typed = type_with(session_typing_backends(), situation, env_or("SORVEL_TYPING", ""), text, &used);
    t_went_as_keys = used && used->as_keys;
    remember_typed(typed ? text : std::string_view{},
                   situation.x_client_focused ? focused_x_window() : std::nullopt, presses);
    return typed;
}

Status keep_alt_release_from_menus() {
    // In a Wayland session an XWayland window hears the X server's keys, a
    // native one the compositor's: a key of the virtual keyboard.
    if (wayland_typing() && !x11_window_focused()) return wayland::mask_modifier_release();
    return send_modifier_release_mask_xtest();
}

void prepare_typing() {
    if (wayland_typing()) wayland::prepare();
}

}  // namespace sorvel::platform
