// How characters become virtual keyboard keys: the layout's own keys (with the
// modifiers of their level), and keymaps written for the characters it lacks.
#include "platform/wayland/keymap_plan.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

namespace sorvel::platform::wayland {
namespace {

struct ContextUnref {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

class KeymapPlan : public ::testing::Test {
protected:
    KeymapPtr layout(const char* name) {
        xkb_rule_names names{};
        names.layout = name;
        return KeymapPtr(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
    std::string text_of(xkb_keymap* keymap) {
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        std::string out(text);
        std::free(text);
        return out;
    }
    KeymapPtr compile(const std::string& text) {
        return KeymapPtr(xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS));
    }
    /// The keys of every character the layout types: a text using them all
    /// leaves none of its text keys free.
    std::set<std::uint32_t> all_keys(xkb_keymap* keymap) {
        std::set<std::uint32_t> codes;
        for (const auto& [c, key] : layout_keys(keymap, 0)) codes.insert(key.keycode);
        return codes;
    }
    /// The character a key types with the given modifiers, as a client reads it.
    char32_t typed(xkb_keymap* keymap, const KeyStroke& key) {
        std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap), xkb_state_unref);
        xkb_state_update_mask(state.get(), key.mods, 0, 0, 0, 0, 0);
        return xkb_state_key_get_utf32(state.get(), key.keycode);
    }
    std::unique_ptr<xkb_context, ContextUnref> context{xkb_context_new(XKB_CONTEXT_NO_FLAGS)};
};

TEST_F(KeymapPlan, LayoutKeysTypeTheirCharactersOnTheirLevels) {
    for (const char* name : {"us", "ru", "de"}) {
        KeymapPtr keymap = layout(name);
        ASSERT_TRUE(keymap) << name;
        auto keys = layout_keys(keymap.get(), 0);
        ASSERT_GT(keys.size(), 80u) << name;
        for (const auto& [c, key] : keys) {
            if (c == U'\n') continue;
            EXPECT_EQ(typed(keymap.get(), key), c) << name << " U+" << std::hex << static_cast<unsigned>(c);
        }
    }
    auto us = layout_keys(layout("us").get(), 0);
    EXPECT_EQ(us.at(U'a').mods, 0u);
    EXPECT_NE(us.at(U'A').mods, 0u) << "capitals need Shift";
    EXPECT_EQ(us.at(U'\n').keycode, 36u) << "a line break is Return, not the keypad's Enter";
    EXPECT_EQ(us.at(U'\t').keycode, 23u);
    EXPECT_EQ(us.count(U'ж'), 0u);
    auto ru = layout_keys(layout("ru").get(), 0);
    EXPECT_EQ(ru.count(U'ж'), 1u);
    EXPECT_EQ(ru.count(U'q'), 0u);
}

TEST_F(KeymapPlan, AKeymapOfSeveralLayoutsTypesEachLayoutWithTheKeysItShares) {
    // Space, Return, Tab and the digits are written once for all the layouts
    // of a keymap: in the second layout they are the first layout's keys.
    KeymapPtr both = layout("us,ru");
    ASSERT_TRUE(both);
    auto ru = layout_keys(both.get(), 1);
    for (char32_t c : std::u32string(U" \n\t1ж,")) EXPECT_EQ(ru.count(c), 1u) << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(ru.at(U' ').keycode, 65u);
    EXPECT_EQ(ru.at(U'\n').keycode, 36u);
    EXPECT_EQ(ru.count(U'q'), 0u);
    auto us = layout_keys(both.get(), 0);
    EXPECT_EQ(us.at(U' ').keycode, 65u);
    EXPECT_EQ(us.count(U'ж'), 0u);
}

TEST_F(KeymapPlan, ExtendedKeymapKeepsTheLayoutAndAddsTheRest) {
    // With every text key in use, the keys without symbols and the media
    // keys that mean no command carry the characters: as many as the room
    // says, and not one more.
    const std::u32string all = U"жЖ😀ü\u0301€ÿ✓日本ЁЙЦУКЕНГШЩЗХЪФЫВАПРОЛ";
    for (const char* name : {"us", "ru"}) {
        const std::string layout_text = text_of(layout(name).get());
        const std::size_t room = extended_keymap_room(context.get(), layout_text, all_keys(layout(name).get()));
        ASSERT_GE(room, 6u) << name;
        ASSERT_LT(room, all.size()) << name;
        const std::u32string missing = all.substr(0, room);
        EXPECT_FALSE(extended_keymap(context.get(), layout_text, all.substr(0, room + 1), all_keys(layout(name).get())))
            << name << ": more than the room";
        auto extended = extended_keymap(context.get(), layout_text, missing, all_keys(layout(name).get()));
        ASSERT_TRUE(extended) << name;
        EXPECT_TRUE(is_generated_keymap(extended->text));
        EXPECT_FALSE(is_generated_keymap(layout_text));
        KeymapPtr keymap = compile(extended->text);
        ASSERT_TRUE(keymap);
        for (char32_t c : missing) EXPECT_EQ(typed(keymap.get(), extended->added.at(c)), c) << name;
        // The layout's own keys are unchanged.
        KeymapPtr original = layout(name);
        for (const auto& [c, key] : layout_keys(original.get(), 0)) {
            if (c == U'\n') continue;
            EXPECT_EQ(typed(keymap.get(), key), c) << name;
        }
        for (const auto& [c, key] : extended->added) EXPECT_LE(key.keycode, 255u) << "an X client reads up to 255";
    }
}

// Some applications drop keys at positions they have no name for (seen:
// Chromium on Wayland lost characters put on the layout's keys without
// symbols): the layout's text keys that the text does not use come first.
TEST_F(KeymapPlan, ExtendedKeymapPutsCharactersOnTheTextKeysTheTextLeavesFree) {
    for (const char* name : {"us", "ru"}) {
        KeymapPtr original = layout(name);
        const auto keys = layout_keys(original.get(), 0);
        const std::u32string text = U"Hello World, Привет мир! Ünïcödé 😀 «ça va?»\nsecond line";
        std::set<std::uint32_t> used;
        std::u32string missing;
        for (char32_t c : text) {
            if (keys.count(c)) used.insert(keys.at(c).keycode);
            else if (missing.find(c) == std::u32string::npos) missing.push_back(c);
        }
        auto extended = extended_keymap(context.get(), text_of(original.get()), missing, used);
        ASSERT_TRUE(extended) << name;
        KeymapPtr keymap = compile(extended->text);
        ASSERT_TRUE(keymap);
        for (char32_t c : missing) {
            const KeyStroke key = extended->added.at(c);
            EXPECT_EQ(typed(keymap.get(), key), c) << name;
            EXPECT_FALSE(used.count(key.keycode)) << name;
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(original.get(), key.keycode, 0, 0, &syms);
            EXPECT_TRUE(n > 0 && xkb_keysym_to_utf32(syms[0]) > 0x20)
                << name << ": U+" << std::hex << static_cast<std::uint32_t>(c) << " on key " << std::dec << key.keycode
                << ", not a text key of the layout";
        }
        for (char32_t c : text) {
            if (!keys.count(c)) continue;
            EXPECT_EQ(typed(keymap.get(), keys.at(c)), c == U'\n' ? U'\r' : c) << name;
        }
    }
}

TEST_F(KeymapPlan, GeneratedKeymapsHoldUpToTheirCapacity) {
    std::u32string many;
    for (char32_t c = 0x4E00; many.size() < generated_keymap_capacity; ++c) many.push_back(c);
    auto generated = generated_keymap(context.get(), many);
    ASSERT_TRUE(generated);
    EXPECT_TRUE(is_generated_keymap(generated->text));
    KeymapPtr keymap = compile(generated->text);
    ASSERT_TRUE(keymap);
    std::set<std::uint32_t> codes;
    for (char32_t c : many) {
        ASSERT_TRUE(generated->keys.count(c));
        EXPECT_EQ(typed(keymap.get(), generated->keys.at(c)), c);
        EXPECT_LE(generated->keys.at(c).keycode, 255u) << "an X client reads up to 255";
        codes.insert(generated->keys.at(c).keycode);
    }
    EXPECT_EQ(codes.size(), many.size()) << "one key per character";
    many.push_back(U'x');
    EXPECT_FALSE(generated_keymap(context.get(), many));
    EXPECT_FALSE(generated_keymap(context.get(), U"a\u0007b")) << "a control character has no key";
    EXPECT_FALSE(extended_keymap(context.get(), text_of(layout("us").get()), many, all_keys(layout("us").get())))
        << "more than the free keys";
}

// Applications read a key's position (a web page's `code`) from its keycode,
// whatever symbol it carries: a character on Escape's key is an Escape to them,
// and one on the home page's key takes Chromium home.
TEST_F(KeymapPlan, GeneratedKeysStayOffTheKeysApplicationsReadAsControls) {
    std::u32string many = U"\n\t\r";
    for (char32_t c = 0x4E00; many.size() < generated_keymap_capacity; ++c) many.push_back(c);
    auto generated = generated_keymap(context.get(), many);
    ASSERT_TRUE(generated);
    KeymapPtr keymap = compile(generated->text);
    ASSERT_TRUE(keymap);
    KeymapPtr us = layout("us");
    // Where the us layout's keys sit: what a key's position means to a reader.
    const xkb_keycode_t tab = xkb_keymap_key_by_name(us.get(), "TAB"), enter = xkb_keymap_key_by_name(us.get(), "RTRN");
    ASSERT_NE(enter, XKB_KEYCODE_INVALID);
    EXPECT_EQ(generated->keys.at(U'\n').keycode, enter);
    EXPECT_EQ(generated->keys.at(U'\r').keycode, enter);
    EXPECT_EQ(generated->keys.at(U'\t').keycode, tab);
    EXPECT_EQ(typed(keymap.get(), generated->keys.at(U'\n')), U'\r') << "Return types a carriage return";
    // What a key's position means to a reader, by the us layout: a control key
    // by its name (function, keypad, modifier, navigation ...) or by its symbol.
    auto control = [&](std::uint32_t code) {
        const char* name = xkb_keymap_key_get_name(us.get(), code);
        static const std::regex names(
            "ESC|BKSP|TAB|RTRN|SPCE|CAPS|NMLK|SCLK|PAUS|PRSC|LVL3|MDSW|POWR|COMP|HOME|END|UP|DOWN|LEFT|RGHT|PGUP|"
            "PGDN|INS|DELE|[LR](CTL|ALT|WIN)|LFSH|RTSH|FK[0-9]+|KP.*");
        if (name != nullptr && std::regex_match(name, names)) return true;
        // Keypad keys that XKB names by number (evdev KEY_KPLEFTPAREN, KEY_KPRIGHTPAREN): a web
        // page reads them as NumpadParenLeft and NumpadParenRight.
        if (name != nullptr && std::regex_match(name, std::regex("I18[78]"))) return true;
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(us.get(), code, 0, 0, &syms);
        // Browser, media, launcher and editing command keys: Chromium acts on them by position
        // (its window went to a new tab on the home page's key), whatever character they carry.
        char sym_name[64] = "";
        if (n > 0) xkb_keysym_get_name(syms[0], sym_name, sizeof sym_name);
        static const std::regex commands(
            "XF86(Back|Forward|HomePage|Reload|Refresh|Stop|Search|Favorites|Copy|Cut|Paste|Open|New|Close|Save|"
            "Calculator|Explorer|MyComputer|Mail|ScreenSaver|Tools|Eject|Audio.*)");
        if (std::regex_match(sym_name, commands)) return true;
        const bool media = n > 0 && (syms[0] & 0xFFFF0000u) == 0x10080000u;
        const bool text = n > 0 && xkb_keysym_to_utf32(syms[0]) >= 0x20;
        return n > 0 && !media && !text;
    };
    for (const auto& [c, key] : generated->keys) {
        if (c == U'\n' || c == U'\r' || c == U'\t') continue;
        EXPECT_FALSE(control(key.keycode)) << "U+" << std::hex << static_cast<std::uint32_t>(c) << " on key " << std::dec
                                           << key.keycode << ", a control key by its position";
    }
    // The layout's free keys too, as many as it has.
    std::u32string some;
    const std::size_t room = extended_keymap_room(context.get(), text_of(us.get()), {});
    for (char32_t c = 0x4E00; some.size() < room; ++c) some.push_back(c);
    auto extended = extended_keymap(context.get(), text_of(us.get()), some, {});
    ASSERT_TRUE(extended);
    for (const auto& [c, key] : extended->added)
        EXPECT_FALSE(control(key.keycode)) << "U+" << std::hex << static_cast<std::uint32_t>(c) << " on key " << std::dec
                                           << key.keycode << ", a control key by its position";
}

}  // namespace
}  // namespace sorvel::platform::wayland
