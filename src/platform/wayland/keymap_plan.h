#pragma once
// How characters become keys of a virtual keyboard: the layout's own keys
// where it has the character (on whichever level, with the modifiers that
// reach it), and otherwise a generated keymap with one key per character.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

struct xkb_context;
struct xkb_keymap;

namespace sorvel::platform::wayland {

/// An XKB keymap owned by a unique_ptr: unreferenced when it goes.
struct KeymapUnref {
    void operator()(xkb_keymap* keymap) const;
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapUnref>;

/// A key to press (an XKB keycode, i.e. evdev + 8) with the modifier mask that
/// selects the level carrying the character.
struct KeyStroke {
    std::uint32_t keycode = 0;
    std::uint32_t mods = 0;
    bool operator==(const KeyStroke&) const = default;
};

/// The keysym that types `c` on a key of its own: Return for a line break,
/// Tab for a tab, else the character's Unicode keysym; 0 for a character no
/// key can carry (a control character, a lone surrogate).
std::uint32_t keysym_for_char(char32_t c);

/// The first key of layout `layout` carrying each character, lowest level
/// first, then lowest keycode. A line break is found on the key of Return.
std::unordered_map<char32_t, KeyStroke> layout_keys(xkb_keymap* keymap, std::uint32_t layout);

/// At most this many characters fit one generated keymap: the keycodes up to
/// 255 (the range an X client can read) less those applications read as
/// control keys by their position or have no name for (see `generated_keymap`).
constexpr std::size_t generated_keymap_capacity = 56;

/// A keymap with one key per character of `chars` (distinct, at most
/// `generated_keymap_capacity`, none without a keysym), compiled and written
/// out in full so that its reader needs no XKB files, and the key of each
/// character. Its keycodes section is named "sorvel-generated" (see
/// `is_generated_keymap`). Applications read a key's position (a web page's
/// `code`) from its keycode whatever symbol it carries, so a line break and a
/// tab go on Return's and Tab's own keys and no other character goes on a key
/// that means Escape, Backspace, a modifier, a function, navigation, editing,
/// keypad or power key, or on one that has no name in the web's key codes
/// (browsers drop those).
struct GeneratedKeymap {
    std::string text;
    std::unordered_map<char32_t, KeyStroke> keys;
};
std::optional<GeneratedKeymap> generated_keymap(xkb_context* context, const std::u32string& chars);

/// The layout `layout_text` (a full keymap text, as xkbcommon writes it) with
/// `chars` put on keys the text does not need, one level each: first the
/// layout's text keys outside `keep` (the keys the rest of the text is typed
/// on; some applications drop keys at positions they have no name for), then
/// keys without symbols, then media and launcher keys; never a key whose
/// position means a control key or has no name (as in `generated_keymap`). Its keycodes section is renamed
/// "sorvel-generated". Answers the keymap text and the key of each added
/// character; nothing when the layout has too few such keys or cannot be read.
struct ExtendedKeymap {
    std::string text;
    std::unordered_map<char32_t, KeyStroke> added;
};
std::optional<ExtendedKeymap> extended_keymap(xkb_context* context, const std::string& layout_text,
                                              const std::u32string& chars, const std::set<std::uint32_t>& keep);

/// How many characters `extended_keymap` can add to the layout `layout_text`
/// while keeping the keys `keep`; 0 when the layout cannot be read.
std::size_t extended_keymap_room(xkb_context* context, const std::string& layout_text,
                                 const std::set<std::uint32_t>& keep);

/// True for a keymap text that `generated_keymap` or `extended_keymap` wrote.
bool is_generated_keymap(const std::string& keymap_text);

}  // namespace sorvel::platform::wayland
