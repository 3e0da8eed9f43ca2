/*
 * Types text as keysym presses through the desktop's RemoteDesktop portal over a D-Bus session
 * kept in g_session. Starting and typing take g_mutex for their whole length, so texts never
 * interleave and at most one consent dialog is awaited at a time. start_locked() reuses the
 * session or runs the CreateSession, SelectDevices, Start exchange, offering the token stored on
 * disk and keeping the one it gets back. A typing failure clears g_session, so the next text
 * starts a new session.
 */
#include "platform/wayland/remote_desktop.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"
#include "platform/linux/portal.h"
#include "platform/wayland/keymap_plan.h"

namespace sorvel::platform::wayland {

namespace {

constexpr const char* interface_name = "org.freedesktop.portal.RemoteDesktop";
/// The user answers the consent dialog; CreateSession and SelectDevices answer at once.
constexpr std::chrono::seconds consent_wait{300};
constexpr std::chrono::seconds quick_wait{30};
// A bit, not an ordinal: sent as the "types" mask and tested in the "devices" mask that Start
// answers.
constexpr std::uint32_t keyboard_device = 1;
constexpr std::uint32_t persist_until_revoked = 2;

std::mutex g_mutex;
std::optional<std::string> g_session;  ///< guarded by g_mutex
/// Whether g_session is set, readable while a consent dialog holds the mutex.
std::atomic<bool> g_started{false};

// The caller holds g_mutex. Session and flag change together here, so g_started never stays at
// odds with g_session.
void set_session(std::optional<std::string> session) {
    g_session = std::move(session);
    g_started = g_session.has_value();
}

// Only the first line counts; a missing, unreadable or empty file is the same as no token.
std::optional<std::string> stored_token() {
    auto path = restore_token_path();
    if (!path) return std::nullopt;
    std::ifstream in(*path);
    std::string token;
    if (!std::getline(in, token) || token.empty()) return std::nullopt;
    return token;
}

// Nothing stored means the file is removed, so a Start answer without a token also drops the old
// one.
void store_token(const std::optional<std::string>& token) {
    auto path = restore_token_path();
    if (!path) return;
    std::error_code ec;
    if (!token) {
        std::filesystem::remove(*path, ec);
        return;
    }
    std::filesystem::create_directories(path->parent_path(), ec);
    // A failed write is only logged: the session at hand still works, but its token is not there
    // for the next start.
    if (!write_file_atomically(*path, *token)) log_event("remote desktop: cannot keep the restore token");
}

/// What a Response says, as an error when it is not a grant.
Status granted(const Result<portal::Response>& answer, bool& cancelled) {
    if (!answer) return err("the remote desktop portal failed: " + answer.error());
    // Code 1 is the user's own refusal, which start_locked() must tell from other failures. When
    // no answer came, the flag keeps the caller's value.
    cancelled = answer->code == 1;
    if (answer->code != 0) return err("the desktop refused typing through its remote desktop portal");
    return ok_status();
}

/// One whole CreateSession, SelectDevices, Start exchange; answers the session.
Result<std::string> open_session(GDBusConnection* bus, const std::optional<std::string>& token, bool& cancelled) {
    auto created = portal::create_session(bus, interface_name, quick_wait);
    if (auto status = granted(created, cancelled); !status) return Error{status.error()};
    std::optional<std::string> session = created->text("session_handle");
    if (!session) return err("the remote desktop portal failed: it named no session");

    auto selected = portal::request(
        bus, interface_name, "SelectDevices",
        [&](const std::string& handle) {
            return g_variant_new("(o@a{sv})", session->c_str(), portal::options(handle, [&](GVariantBuilder& b) {
                                     g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(keyboard_device));
                                     g_variant_builder_add(&b, "{sv}", "persist_mode",
                                                           g_variant_new_uint32(persist_until_revoked));
                                     // Without a token the entry is left out altogether.
                                     if (token)
                                         g_variant_builder_add(&b, "{sv}", "restore_token",
                                                               g_variant_new_string(token->c_str()));
                                 }));
        },
        quick_wait);
    if (auto status = granted(selected, cancelled); !status) return Error{status.error()};

    log_event("remote desktop: waiting for the desktop's consent to type (at most 5 minutes)");
    auto started = portal::request(
        bus, interface_name, "Start",
        [&](const std::string& handle) {
            return g_variant_new("(os@a{sv})", session->c_str(), "", portal::options(handle));
        },
        consent_wait);
    if (auto status = granted(started, cancelled); !status) return Error{status.error()};
    std::optional<std::uint32_t> devices = started->number("devices");
    // An answer without "devices" is accepted. With it the keyboard bit decides: 3 & 1 is 1 and
    // passes, 2 & 1 is 0 and fails.
    if (devices && !(*devices & keyboard_device)) return err("the desktop granted no keyboard for typing");
    store_token(started->text("restore_token"));
    return *session;
}

// The caller holds g_mutex, possibly for as long as the consent dialog stays open.
Status start_locked(GDBusConnection* bus) {
    if (g_session) return ok_status();
    if (!portal::interface_version(bus, interface_name)) return err("the desktop has no remote desktop portal");
    const std::optional<std::string> token = stored_token();
    bool cancelled = false;
    Result<std::string> session = open_session(bus, token, cancelled);
    // A second exchange is worth it only if a token was sent, since without one it would repeat
    // the same request. After a cancel there is none, so a user who said no is not asked again at
    // once.
    if (!session && token && !cancelled) {
        log_event("remote desktop: the stored consent was not accepted; asking again");
        store_token(std::nullopt);
        session = open_session(bus, std::nullopt, cancelled);
    }
    if (!session) return Error{session.error()};
    set_session(*session);
    log_event("remote desktop: session started");
    return ok_status();
}

// Needs g_session set, as it is dereferenced unchecked. The keysym is cast because the call's
// signature wants a signed integer.
Status send_key(GDBusConnection* bus, std::uint32_t keysym, bool pressed) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    auto sent = portal::call(bus, interface_name, "NotifyKeyboardKeysym",
                             g_variant_new("(oa{sv}iu)", g_session->c_str(), &none, static_cast<gint32>(keysym),
                                           pressed ? 1u : 0u));
    if (!sent) return Error{sent.error()};
    return ok_status();
}

Status stroke(GDBusConnection* bus, std::uint32_t keysym) {
    if (auto status = send_key(bus, keysym, true); !status) return status;
    return send_key(bus, keysym, false);
}

}  // namespace

// Without a configuration directory there is no path: no token is read or kept.
std::optional<std::filesystem::path> restore_token_path() {
    auto dir = resolve_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "remote-desktop.token";
}

bool remote_desktop_available() {
    auto bus = portal::session_bus();
    return bus && portal::interface_version(bus->get(), interface_name).ok();
}

bool remote_desktop_consented() {
    // Takes no lock, so it answers at once even while another thread waits in the consent dialog.
    return g_started || stored_token().has_value();
}

Status start_remote_desktop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    portal::ThreadContext context;
    auto bus = portal::session_bus();
    if (!bus) return err("the desktop has no remote desktop portal (" + bus.error() + ")");
    return start_locked(bus->get());
}

Status type_with_remote_desktop(const std::u32string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    portal::ThreadContext context;
    auto bus = portal::session_bus();
    if (!bus) return err("the desktop has no remote desktop portal (" + bus.error() + ")");
    // Read before start_locked() sets the session: it tells an older session, which may have ended
    // meanwhile, from one opened just now.
    const bool fresh = !g_session;
    if (auto status = start_locked(bus->get()); !status) return status;
    // The first key after a pause is lost unless a modifier goes first; a
    // Shift press and release types nothing.
    Status first = send_key(bus->get(), XKB_KEY_Shift_L, true);
    // This Shift press doubles as the test of an old session. Restarting is possible here because
    // no character has gone out yet; a restart later would type the beginning twice. A fresh
    // session that fails is not retried.
    if (!first && !fresh) {
        // The desktop (or the user) ended the session since the last text.
        log_event("remote desktop: the session ended; starting another");
        set_session(std::nullopt);
        if (auto status = start_locked(bus->get()); !status) return status;
        first = send_key(bus->get(), XKB_KEY_Shift_L, true);
    }
    Status typed = first ? send_key(bus->get(), XKB_KEY_Shift_L, false) : first;
    // Stops at the first failure. For "a\n" the loop sends a down, a up, Shift down, Return down,
    // Return up, Shift up.
    for (std::size_t i = 0; typed && i < text.size(); ++i) {
        // A line break goes as Shift+Return: a plain Return sends chat
        // messages and forms.
        const bool line_break = text[i] == U'\n';
        if (line_break) typed = send_key(bus->get(), XKB_KEY_Shift_L, true);
        if (typed) typed = stroke(bus->get(), keysym_for_char(text[i]));
        // Shift is released even if Return failed, or it could stay held down in the desktop. The
        // earlier error wins over the release's own result.
        if (line_break) {
            Status released = send_key(bus->get(), XKB_KEY_Shift_L, false);
            if (typed) typed = released;
        }
    }
    if (!typed) {
        // Characters already sent stay typed. Dropping the session makes the next call open
        // another instead of reusing a failed one.
        set_session(std::nullopt);
        return err("typing through the remote desktop portal failed: " + typed.error());
    }
    return ok_status();
}

}  // namespace sorvel::platform::wayland
