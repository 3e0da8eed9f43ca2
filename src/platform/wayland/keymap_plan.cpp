#include "platform/wayland/keymap_plan.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace sorvel::platform::wayland {

void KeymapUnref::operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }

namespace {

constexpr const char* generated_name = "sorvel-generated";

/// True for a key whose every symbol is one of the vendor keysyms of media,
/// launcher and similar keys (0x1008xxxx): no text, no modifier, no layout
/// switch is lost when such a key carries a character for a while.
bool only_media_keysyms(xkb_keymap* keymap, xkb_keycode_t code) {
    bool any = false;
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, code); ++layout)
        for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, code, layout); ++level) {
            const xkb_keysym_t* syms = nullptr;
            int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
            for (int i = 0; i < n; ++i) {
                if ((syms[i] & 0xFFFF0000u) != 0x10080000u) return false;
                any = true;
            }
        }
    return any;
}

/// Return's and Tab's keys (evdev KEY_ENTER and KEY_TAB, plus 8).
constexpr xkb_keycode_t return_keycode = 36;
constexpr xkb_keycode_t tab_keycode = 23;

/// Keys that applications read by their position as something other than
/// text (evdev codes plus 8, as the evdev keycodes name them): Escape,
/// Backspace, Tab, Return, Space, the modifiers and lock keys, the function
/// keys, the keypad, navigation and editing, input method switches, print,
/// pause, power, sleep, wake, the editing commands (Undo, Redo, Find, Copy,
/// Paste ...), and the browser, media, volume and launcher keys: Chromium acts
/// on those by their position whatever character they carry (its window went
/// to a new tab on the home page's key).
struct KeyRange {
    xkb_keycode_t first, last;
};
constexpr KeyRange control_positions[] = {
    {9, 9},       // Escape
    {22, 23},     // Backspace, Tab
    {36, 37},     // Return, left Control
    {50, 50},     // left Shift
    {62, 92},     // right Shift, keypad *, Alt, Space, Caps Lock, F1-F10, Num/Scroll Lock, keypad, Level 3
    {95, 96},     // F11, F12
    {98, 102},    // Katakana ... Muhenkan
    {104, 119},   // keypad Enter, right Control, keypad /, Print, right Alt, Linefeed, Home ... Delete
    {121, 125},   // Mute, Volume Down, Volume Up, Power, keypad =
    {127, 127},   // Pause
    {129, 131},   // keypad decimal, Hangul, Hanja
    {133, 145},   // Super, Menu, Cancel, Redo, Props, Undo, Front, Copy, Open, Paste, Find, Cut
    {146, 146},   // Help
    {148, 148},   // Calculator
    {150, 152},   // Sleep, Wake, Explorer
    {160, 160},   // Screen Saver
    {163, 164},   // Mail, Favorites
    {166, 167},   // Back, Forward
    {169, 169},   // Eject
    {171, 176},   // Next, Play, Previous, Stop, Record, Rewind
    {179, 182},   // Tools, Home Page, Reload, Close
    {187, 188},   // keypad ( and ): a web page reads NumpadParenLeft and NumpadParenRight
    {189, 203},   // New, Redo, F13-F24, Mode switch
    {209, 209},   // Pause (media)
    {213, 216},   // Suspend, Close, Play, Forward
    {218, 218},   // Print
    {231, 231},   // Cancel
};

/// Keys that have no name in the web's key codes (UI Events `code`): a web
/// browser drops them (measured with Chromium on Wayland, which lost every
/// character put on one of these keys), whatever symbol they carry.
constexpr KeyRange unnamed_positions[] = {
    {103, 103}, {120, 120}, {147, 147}, {149, 149}, {153, 157}, {159, 159}, {161, 162}, {165, 165}, {168, 168},
    {170, 170}, {178, 178}, {183, 186}, {204, 208}, {210, 211}, {217, 217}, {219, 230}, {232, 255},
};

constexpr bool in_ranges(xkb_keycode_t code, const KeyRange* first, const KeyRange* last) {
    for (; first != last; ++first)
        if (code >= first->first && code <= first->last) return true;
    return false;
}

/// A key that may carry a character for a while: it has a name to every
/// reader and its position means no control key.
constexpr bool is_usable_position(xkb_keycode_t code) {
    return code >= 9 && code <= 255 && !in_ranges(code, std::begin(control_positions), std::end(control_positions)) &&
           !in_ranges(code, std::begin(unnamed_positions), std::end(unnamed_positions));
}

/// The keys a generated keymap gives characters, lowest first.
std::vector<xkb_keycode_t> generated_character_keycodes() {
    std::vector<xkb_keycode_t> codes;
    for (xkb_keycode_t code = 9; code <= 255; ++code)
        if (is_usable_position(code)) codes.push_back(code);
    return codes;
}

constexpr std::size_t count_character_keycodes() {
    std::size_t n = 0;
    for (xkb_keycode_t code = 9; code <= 255; ++code) n += is_usable_position(code) ? 1 : 0;
    return n;
}
static_assert(generated_keymap_capacity == count_character_keycodes());

/// True for a key whose first level types a character (not a space).
bool types_text(xkb_keymap* keymap, xkb_keycode_t code) {
    const xkb_keysym_t* syms = nullptr;
    return xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) > 0 && xkb_keysym_to_utf32(syms[0]) > 0x20;
}

}  // namespace

std::uint32_t keysym_for_char(char32_t c) {
    if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
    if (c == U'\t') return XKB_KEY_Tab;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::unordered_map<char32_t, KeyStroke> layout_keys(xkb_keymap* keymap, std::uint32_t layout) {
    std::unordered_map<char32_t, KeyStroke> keys;
    if (!keymap) return keys;
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
    // Level by level, so that a character on a key's first level wins over
    // the same character on another key's Shift or AltGr level.
    for (xkb_level_index_t level = 0; level < 8; ++level) {
        for (xkb_keycode_t code = min; code <= max && code <= 255; ++code) {
            // A key written for fewer layouts than the keymap has (Space,
            // Return, the digits) serves the others by its own rule, which
            // xkbcommon applies to a layout out of the key's range.
            if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) continue;
            if (level >= xkb_keymap_num_levels_for_key(keymap, code, layout)) continue;
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms) != 1) continue;
            std::uint32_t utf32 = xkb_keysym_to_utf32(syms[0]);
            if (utf32 == 0) continue;
            char32_t c = utf32 == U'\r' ? U'\n' : static_cast<char32_t>(utf32);
            // Return and Tab are wanted as their own keys, not as the keypad's Enter.
            if (c == U'\n' && syms[0] != XKB_KEY_Return) continue;
            if (keys.count(c)) continue;
            xkb_mod_mask_t masks[4];
            std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, code, layout, level, masks, 4);
            if (n == 0) continue;
            // The smallest mask that reaches the level: no modifier beats Shift beats Shift+Lock.
            xkb_mod_mask_t best = masks[0];
            for (std::size_t i = 1; i < n; ++i)
                if (__builtin_popcount(masks[i]) < __builtin_popcount(best)) best = masks[i];
            keys.emplace(c, KeyStroke{code, best});
        }
    }
    return keys;
}

std::optional<GeneratedKeymap> generated_keymap(xkb_context* context, const std::u32string& chars) {
    if (chars.empty() || chars.size() > generated_keymap_capacity) return std::nullopt;
    GeneratedKeymap out;
    std::string keycodes, symbols;
    auto place = [&](char32_t c, xkb_keycode_t code) -> bool {
        char name[64];
        const std::uint32_t sym = keysym_for_char(c);
        if (sym == 0 || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return false;
        out.keys.emplace(c, KeyStroke{code, 0});
        const std::string key = "<K" + std::to_string(code) + ">";
        keycodes += "    " + key + " = " + std::to_string(code) + ";\n";
        symbols += "    key " + key + " { [ " + name + " ] };\n";
        return true;
    };
    const auto free = generated_character_keycodes();
    std::size_t next = 0;
    std::optional<xkb_keycode_t> return_key;
    for (char32_t c : chars) {
        if (out.keys.count(c)) return std::nullopt;  // not distinct
        const std::uint32_t sym = keysym_for_char(c);
        if (sym == XKB_KEY_Return && return_key) {
            out.keys.emplace(c, KeyStroke{*return_key, 0});  // \n and \r share Return's key
            continue;
        }
        const xkb_keycode_t code = sym == XKB_KEY_Return ? return_keycode
                                   : sym == XKB_KEY_Tab  ? tab_keycode
                                                         : free[next++];
        if (!place(c, code)) return std::nullopt;
        if (sym == XKB_KEY_Return) return_key = code;
    }
    const std::string text = std::string("xkb_keymap {\n") + "  xkb_keycodes \"" + generated_name +
                             "\" {\n    minimum = 8;\n    maximum = 255;\n" + keycodes + "  };\n" +
                             "  xkb_types \"" + generated_name + "\" { include \"complete\" };\n" +
                             "  xkb_compat \"" + generated_name + "\" { include \"complete\" };\n" +
                             "  xkb_symbols \"" + generated_name + "\" {\n" + symbols + "  };\n};\n";
    KeymapPtr keymap(
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    char* full = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!full) return std::nullopt;
    out.text = full;
    std::free(full);
    return out;
}

namespace {

/// The keys of `layout` an extended keymap may put characters on, in the
/// order it takes them: usable keys below 256 (so that an X client can read
/// them) outside `keep`, the text keys first, then those without symbols,
/// then the media and launcher keys.
std::vector<xkb_keycode_t> spare_keys(xkb_keymap* layout, const std::set<std::uint32_t>& keep) {
    std::vector<xkb_keycode_t> free, bare, media;
    for (xkb_keycode_t code = std::max<xkb_keycode_t>(9, xkb_keymap_min_keycode(layout));
         code <= xkb_keymap_max_keycode(layout) && code <= 255; ++code) {
        if (!xkb_keymap_key_get_name(layout, code) || !is_usable_position(code) || keep.count(code)) continue;
        if (xkb_keymap_num_layouts_for_key(layout, code) == 0) bare.push_back(code);
        else if (only_media_keysyms(layout, code)) media.push_back(code);
        else if (types_text(layout, code)) free.push_back(code);
    }
    free.insert(free.end(), bare.begin(), bare.end());
    free.insert(free.end(), media.begin(), media.end());
    return free;
}

}  // namespace

std::size_t extended_keymap_room(xkb_context* context, const std::string& layout_text,
                                 const std::set<std::uint32_t>& keep) {
    KeymapPtr layout(xkb_keymap_new_from_string(
        context, layout_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    return layout ? spare_keys(layout.get(), keep).size() : 0;
}

std::optional<ExtendedKeymap> extended_keymap(xkb_context* context, const std::string& layout_text,
                                              const std::u32string& chars, const std::set<std::uint32_t>& keep) {
    KeymapPtr layout(xkb_keymap_new_from_string(
        context, layout_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!layout) return std::nullopt;
    const std::vector<xkb_keycode_t> free = spare_keys(layout.get(), keep);
    if (free.size() < chars.size()) return std::nullopt;

    ExtendedKeymap out;
    std::string keys;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char name[64];
        std::uint32_t sym = keysym_for_char(chars[i]);
        if (sym == 0 || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return std::nullopt;
        // "replace": a text key keeps none of its own levels or groups.
        keys += std::string("    replace key <") + xkb_keymap_key_get_name(layout.get(), free[i]) + "> { [ " + name +
                " ] };\n";
        out.added.emplace(chars[i], KeyStroke{free[i], 0});
    }
    // Each section of a written keymap ends with a line "};"; the symbols
    // section's end is the first after its header.
    std::string text = layout_text;
    const auto symbols = text.find("xkb_symbols");
    const auto keycodes = text.find("xkb_keycodes");
    if (symbols == std::string::npos || keycodes == std::string::npos) return std::nullopt;
    const auto symbols_end = text.find("\n};", symbols);
    if (symbols_end == std::string::npos) return std::nullopt;
    text.insert(symbols_end + 1, keys);
    const auto name_start = text.find('"', keycodes), name_end = text.find('"', name_start + 1);
    if (name_start == std::string::npos || name_end == std::string::npos || name_end > text.find('{', keycodes))
        text.insert(keycodes + std::string("xkb_keycodes").size(), std::string(" \"") + generated_name + "\"");
    else
        text.replace(name_start + 1, name_end - name_start - 1, generated_name);

    // Compiled and written out again: the text a reader gets is checked here.
    KeymapPtr extended(
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!extended) return std::nullopt;
    char* full = xkb_keymap_get_as_string(extended.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!full) return std::nullopt;
    out.text = full;
    std::free(full);
    return out;
}

bool is_generated_keymap(const std::string& keymap_text) {
    return keymap_text.find(std::string("xkb_keycodes \"") + generated_name + "\"") != std::string::npos;
}

}  // namespace sorvel::platform::wayland
