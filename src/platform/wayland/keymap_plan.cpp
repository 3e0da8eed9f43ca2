#include "platform/wayland/keymap_plan.h"

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace sorvel::platform::wayland {

namespace {

constexpr const char* generated_name = "sorvel-generated";

struct KeymapUnref {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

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
            if (layout >= xkb_keymap_num_layouts_for_key(keymap, code)) continue;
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

std::optional<std::string> generated_keymap(xkb_context* context, const std::u32string& chars) {
    if (chars.empty() || chars.size() > generated_keymap_capacity) return std::nullopt;
    std::string keycodes, symbols;
    xkb_keycode_t code = 9;
    for (char32_t c : chars) {
        std::uint32_t sym = keysym_for_char(c);
        char name[64];
        if (sym == 0 || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return std::nullopt;
        const std::string key = "<K" + std::to_string(code) + ">";
        keycodes += "    " + key + " = " + std::to_string(code) + ";\n";
        symbols += "    key " + key + " { [ " + name + " ] };\n";
        ++code;
    }
    const std::string text = std::string("xkb_keymap {\n") + "  xkb_keycodes \"" + generated_name +
                             "\" {\n    minimum = 8;\n    maximum = 255;\n" + keycodes + "  };\n" +
                             "  xkb_types \"" + generated_name + "\" { include \"complete\" };\n" +
                             "  xkb_compat \"" + generated_name + "\" { include \"complete\" };\n" +
                             "  xkb_symbols \"" + generated_name + "\" {\n" + symbols + "  };\n};\n";
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap(
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::nullopt;
    char* full = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!full) return std::nullopt;
    std::string out(full);
    std::free(full);
    return out;
}

bool is_generated_keymap(const std::string& keymap_text) {
    return keymap_text.find(std::string("xkb_keycodes \"") + generated_name + "\"") != std::string::npos;
}

}  // namespace sorvel::platform::wayland
