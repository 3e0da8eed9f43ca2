#pragma once
// The key event that keeps a lone Alt from opening menu bars, as the X side
// sends it: the key monitor leaves this keycode's events out.
struct _XDisplay;

namespace sorvel::platform {

/// The device id of the slave keyboard XTest's events come from; -1 when
/// there is none. XInput 2 must be set up on `display` (XIQueryVersion).
int xtest_keyboard_device(_XDisplay* display);

/// The X keycode the last such event used; 0 before the first.
int modifier_release_mask_keycode();

/// Typing through XTest sends keys, and releases the modifier keys the user
/// holds and presses them again afterwards. Each such event is counted here
/// when it is sent, and the key monitor takes it back out when it reads it
/// (from the XTest keyboard): a held push-to-talk key is not seen released
/// and pressed again by Sorvel's own typing, and the typed keys are not
/// taken for the user's. Counted only while a key monitor reads them back.
void count_own_key_event(int keycode);
/// Whether an event of `keycode` from the XTest keyboard is one of those
/// (then it is no longer counted).
bool take_own_key_event(int keycode);
/// A key monitor reads the XTest keyboard's events from now on.
void own_key_events_read_back();

}  // namespace sorvel::platform
