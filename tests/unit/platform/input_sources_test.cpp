// Which keymap group types with GNOME's current input source.
#include "platform/wayland/input_sources.h"

#include <gtest/gtest.h>

namespace sorvel::platform::wayland {
namespace {

const InputSource us{"xkb", "us"}, ru{"xkb", "ru"}, de{"xkb", "de"}, anthy{"ibus", "anthy"};

TEST(InputSources, TheCurrentSourceNamesItsGroup) {
    struct Case {
        const char* name;
        // The recent list has the latest first. An entry that is no longer a source is passed
        // over: with {de, ru} and sources {us, ru}, ru decides, giving group 1.
        std::vector<InputSource> sources, recent;
        std::optional<std::uint32_t> group;
    };
    // More layouts than the four groups of one keymap: "by" has index 5, and 5 - 4 = 1 is its
    // group in the second keymap.
    const std::vector<InputSource> six{us, ru, de, {"xkb", "fr"}, {"xkb", "ua"}, {"xkb", "by"}};
    const Case cases[] = {
        {"second used last", {us, ru}, {ru, us}, 1u},
        {"nothing used yet", {us, ru}, {}, 0u},
        {"one used last no longer a source", {us, ru}, {de, ru}, 1u},
        {"an engine's place takes no group", {us, anthy, ru}, {ru}, 1u},
        {"an engine in use brings its own keymap", {us, anthy}, {anthy}, std::nullopt},
        {"a layout twice has one group", {us, ru, us, de}, {de}, 2u},
        {"four layouts to a keymap", six, {{"xkb", "by"}}, 1u},
        {"no sources", {}, {ru}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(active_group(c.sources, c.recent), c.group) << c.name;
}

}  // namespace
}  // namespace sorvel::platform::wayland
