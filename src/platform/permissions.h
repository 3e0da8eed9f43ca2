#pragma once
// What the system allows this process to do: synthetic input, the microphone,
// reading the keyboard, and where the desktop's settings for each live.
// Every answer is read fresh; none of these functions fails: a state that
// cannot be read counts as not granted.
#include <string>
#include <vector>

namespace sorvel {

/// True when the display server accepts synthetic input from this process
/// (where typing goes through the RemoteDesktop portal: when the user
/// consented). `prompt` asks the system to show its permission dialog where
/// it has one (the portal's consent dialog, waited for).
bool synthetic_input_allowed(bool prompt);
/// True when the way of typing into the focused window may type now; where
/// that way needs the user's consent and has none, the desktop's dialog is
/// shown and its answer waited for (a dictation about to be typed asks).
bool synthetic_input_allowed_here();
/// Where typing needs the user's consent and this run has none (GNOME's
/// portal hands out no lasting one), asks for it once, on a thread of its
/// own, so that the dialog comes at start rather than at the first dictation.
void ask_typing_consent_at_start();
/// True when a default audio input device exists and can be opened.
bool microphone_authorized();
/// True when this process can watch the keyboard: in a Wayland session, when
/// it may read at least one keyboard device (the input group); otherwise when
/// it can read the keyboard state of the X display.
bool keyboard_access_granted();
/// True while the primary (left) pointer button is held anywhere on screen.
bool primary_mouse_down();

enum class PrivacyPane { Accessibility, Microphone, KeyboardAccess };

/// Programs that open the desktop's settings for `pane`, best first; each is
/// an argument vector whose first element is looked up through PATH.
std::vector<std::vector<std::string>> settings_panel_commands(PrivacyPane pane);

}  // namespace sorvel
