// X11 and ALSA answers to the permission questions (typing: the ways of
// typing the session offers). Each call opens its own Display and
// closes it again, so any thread may ask.
#include "platform/permissions.h"
#include "platform/evdev.h"
#include "platform/session.h"
#include "platform/typing_backends.h"

#include <X11/Xlib.h>
#include "platform/linux/x_display.h"  // after the headers that use sorvel::Status: Xlib defines Status
#include <alsa/asoundlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

using platform::DisplayPtr;
using platform::open_display;

// ALSA explains a missing device on standard error; the settings screen asks
// every 1.5 s, so its explanations are dropped (the answer says it all).
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool synthetic_input_allowed(bool prompt) {
    // The way of typing the session offers first answers: X has no
    // per-application grant (XTEST is there or not); where typing needs the
    // RemoteDesktop portal (GNOME), the user's consent in the desktop's
    // dialog is the grant, and asking starts the portal session.
    return platform::session_typing_permitted(prompt);
}

bool synthetic_input_allowed_here() { return platform::session_typing_allowed_for_focus(); }

void ask_typing_consent_at_start() {
    static std::atomic<bool> asked{false};
    if (asked.exchange(true)) return;
    try {
        std::thread([] {
            name_this_thread("sorvel-consent");
            if (platform::session_typing_permitted(false)) return;
            log_event("typing needs the desktop's consent: asking for it");
            const bool given = platform::session_typing_permitted(true);
            log_event(given ? "typing consent given" : "typing consent not given");
        }).detach();
    } catch (const std::system_error&) {
        log_event("cannot ask for typing consent: failed to spawn thread");
    }
}

bool microphone_authorized() {
    // The audio monitor records from ALSA's "default" capture device; opening
    // it without blocking is how the audio library decides that a default
    // input exists, and is cheap enough to repeat on every poll.
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(drop_alsa_message); });
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_close(pcm);
    return true;
}

bool keyboard_access_granted() {
    // In a Wayland session the keyboard is watched through its devices.
    if (display_session_name() == "wayland") return readable_keyboard_exists();
    DisplayPtr display = open_display();
    if (!display) return false;
    char keys[32];
    return XQueryKeymap(display.get(), keys) != 0;
}

bool primary_mouse_down() {
    DisplayPtr display = open_display();
    if (!display) return false;
    Window root_return = 0, child_return = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    Bool same_screen = XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root_return, &child_return,
                                     &root_x, &root_y, &win_x, &win_y, &mask);
    (void)same_screen;  // the mask is valid on every screen
    return (mask & Button1Mask) != 0;
}

std::vector<std::vector<std::string>> settings_panel_commands(PrivacyPane pane) {
    switch (pane) {
    case PrivacyPane::Accessibility:
        // KDE: where the input method that KWin starts is chosen (Sorvel's types exactly).
        return {{"gnome-control-center", "universal-access"},
                {"kcmshell6", "kcm_virtualkeyboard"},
                {"kcmshell5", "kcm_virtualkeyboard"},
                {"kcmshell6", "kcm_access"},
                {"kcmshell5", "kcm_access"},
                {"xfce4-accessibility-settings"}};
    case PrivacyPane::Microphone:
        return {{"gnome-control-center", "sound"},
                {"pavucontrol", "--tab=4"},
                {"kcmshell6", "kcm_pulseaudio"},
                {"kcmshell5", "kcm_pulseaudio"}};
    case PrivacyPane::KeyboardAccess:
        return {{"gnome-control-center", "keyboard"},
                {"kcmshell6", "kcm_keyboard"},
                {"kcmshell5", "kcm_keyboard"},
                {"xfce4-keyboard-settings"}};
    }
    return {};
}

}  // namespace sorvel
