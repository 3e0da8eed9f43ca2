#pragma once
// The key event that keeps a lone Alt from opening menu bars, as the X side
// sends it: the key monitor leaves this keycode's events out.
namespace sorvel::platform {

/// The X keycode the last such event used; 0 before the first.
int modifier_release_mask_keycode();

}  // namespace sorvel::platform
