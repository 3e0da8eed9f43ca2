// Typing through the RemoteDesktop portal (forced with SORVEL_TYPING, as sway
// offers the other mechanisms): the fake portal (fake_portal.cpp) records the
// keysyms, and the seat's layout comes from the headless sway that
// with_sway.sh starts. The windows' backend stays X11, as on GNOME.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "dictation/session.h"
#include "integration/typing/text_field.h"
#include "platform/permissions.h"
#include "platform/text_input.h"
#include "platform/wayland/remote_desktop.h"
#include "support/file_text.h"
#include "util/utf8.h"

namespace sorvel {
namespace {

using test_support::DrivenProcess;
using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  ///< keysym, pressed

constexpr std::uint32_t shift_l = 0xffe1, ret = 0xff0d;

class PortalTyping : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run me through with_sway.sh";
        s_home = std::filesystem::temp_directory_path() / ("sorvel-portal-typing-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_home);
        ::setenv("HOME", s_home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // The desktop's settings stay inside this process.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        s_keyboard = std::make_unique<DrivenProcess>(KEYBOARD_KEEPER, "us");
        ASSERT_TRUE(s_keyboard->wait_ready()) << "the virtual keyboard did not come up";
        ::setenv("SORVEL_TYPING", "remote-desktop", 1);
    }
    static void TearDownTestSuite() {
        s_keyboard.reset();
        ::unsetenv("SORVEL_TYPING");
        std::filesystem::remove_all(s_home);
    }
    void SetUp() override {
        set_layout("us");
        std::filesystem::remove(*platform::wayland::restore_token_path());
    }

    static void set_layout(const std::string& layout) {
        auto reply = s_keyboard->command("layout " + layout);
        ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << "layout " << layout;
    }
    static std::unique_ptr<DrivenProcess> start_portal(const char* behaviours) {
        auto portal = std::make_unique<DrivenProcess>(FAKE_PORTAL, behaviours);
        if (!portal->wait_ready()) return nullptr;
        return portal;
    }
    static nlohmann::json calls_named(DrivenProcess& portal, const std::string& method) {
        nlohmann::json out = nlohmann::json::array();
        const nlohmann::json calls = portal.command("calls")["calls"];
        for (const auto& call : calls)
            if (call["method"] == method) out.push_back(call);
        return out;
    }
    /// The keys the portal accepted, in order.
    static Keys keys_sent(DrivenProcess& portal) {
        Keys keys;
        for (const auto& call : calls_named(portal, "NotifyKeyboardKeysym"))
            if (!call.value("rejected", false)) keys.emplace_back(call["args"][2].get<std::uint32_t>(), call["args"][3]);
        return keys;
    }
    /// A Shift press and release, then each keysym pressed and released.
    static Keys strokes(const std::vector<std::uint32_t>& keysyms) {
        Keys keys{{shift_l, 1}, {shift_l, 0}};
        for (std::uint32_t k : keysyms) {
            keys.emplace_back(k, 1);
            keys.emplace_back(k, 0);
        }
        return keys;
    }
    static std::string stored_token() { return test_support::file_text(*platform::wayland::restore_token_path()); }
    /// Leaves this process without a portal session, as a new start has none:
    /// a refused consent ends the one an earlier test left.
    static void end_this_process_session() {
        auto refusing = start_portal("refuse=Start");
        ASSERT_TRUE(refusing);
        ASSERT_FALSE(platform::insert_text("x").ok());
        ASSERT_FALSE(synthetic_input_allowed(false));
    }
    static bool wait_for_calls(DrivenProcess& portal, const std::string& method, std::size_t count) {
        for (int i = 0; i < 250; ++i) {
            if (calls_named(portal, method).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static std::filesystem::path s_home;
    static std::unique_ptr<DrivenProcess> s_keyboard;
};

std::filesystem::path PortalTyping::s_home;
std::unique_ptr<DrivenProcess> PortalTyping::s_keyboard;

TEST_F(PortalTyping, TypesEveryCharacterAsItsKeysymAndKeepsTheConsentForTheNextSession) {
    auto portal = start_portal("plain");
    ASSERT_TRUE(portal);
    auto typed = platform::insert_text("Hello World!\tnext\nline");
    ASSERT_TRUE(typed.ok()) << typed.error();
    // Keys only: the tab goes as a space (a Tab key moves the focus), the
    // line break as Shift+Return (a plain Return sends chat messages and forms).
    std::vector<std::uint32_t> before_break;
    for (char c : std::string("Hello World! next")) before_break.push_back(static_cast<unsigned char>(c));
    Keys expected = strokes(before_break);
    for (Keys::value_type key : Keys{{shift_l, 1}, {ret, 1}, {ret, 0}, {shift_l, 0}}) expected.push_back(key);
    for (char c : std::string("line")) {
        expected.emplace_back(static_cast<unsigned char>(c), 1);
        expected.emplace_back(static_cast<unsigned char>(c), 0);
    }
    EXPECT_EQ(keys_sent(*portal), expected);

    nlohmann::json select = calls_named(*portal, "SelectDevices");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_EQ(select[0]["args"][1]["types"], 1);
    EXPECT_EQ(select[0]["args"][1]["persist_mode"], 2);
    EXPECT_FALSE(select[0]["args"][1].contains("restore_token"));
    ASSERT_EQ(calls_named(*portal, "Start").size(), 1u);

    // The consent is kept, readable by this user alone.
    const std::string token = stored_token();
    EXPECT_EQ(token.rfind("restore-", 0), 0u) << token;
    struct stat info {};
    ASSERT_EQ(::stat(platform::wayland::restore_token_path()->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string log = test_support::file_text(s_home / ".local/state/sorvel/sorvel.log");
    EXPECT_NE(log.find("via the RemoteDesktop portal"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";

    // The session ends (a new portal knows nothing of it): the next text
    // starts another one with the stored token, and the first text's session is not asked again.
    EXPECT_TRUE(platform::insert_text("ok").ok());
    EXPECT_EQ(calls_named(*portal, "Start").size(), 1u);
    portal.reset();
    portal = start_portal("plain");
    ASSERT_TRUE(portal);
    typed = platform::insert_text("again");
    ASSERT_TRUE(typed.ok()) << typed.error();
    select = calls_named(*portal, "SelectDevices");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_EQ(select[0]["args"][1].value("restore_token", ""), token);
    EXPECT_EQ(keys_sent(*portal), strokes({'a', 'g', 'a', 'i', 'n'}));
    EXPECT_NE(stored_token(), token) << "the token the new session handed out is kept";
}

TEST_F(PortalTyping, ATokenThePortalRejectsIsDroppedAndConsentAskedAgain) {
    {
        auto portal = start_portal("plain");
        ASSERT_TRUE(portal);
        ASSERT_TRUE(platform::insert_text("a").ok());
    }
    const std::string token = stored_token();
    auto portal = start_portal("reject-token");
    ASSERT_TRUE(portal);
    auto typed = platform::insert_text("b");
    ASSERT_TRUE(typed.ok()) << typed.error();
    nlohmann::json select = calls_named(*portal, "SelectDevices");
    ASSERT_EQ(select.size(), 2u);
    EXPECT_EQ(select[0]["args"][1].value("restore_token", ""), token);
    EXPECT_FALSE(select[1]["args"][1].contains("restore_token"));
    EXPECT_EQ(keys_sent(*portal), strokes({'b'}));
    EXPECT_NE(stored_token(), token);
}

struct LayoutCase {
    const char* name;
    const char* layout;  ///< the seat's keymap: "us,ru" has two groups
    const char* text;
    const char* error;  ///< nullptr: typed
    /// The desktop's current input source, as GNOME keeps it (sources "us"
    /// and "ru", this one used last); nullptr: no sources kept.
    const char* current_source = nullptr;
    friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

/// GNOME's input-source settings of this process (the memory backend, see
/// SetUpTestSuite): sources us and ru with `current` used last, or none.
void keep_input_sources(const char* current) {
    GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
    const char* sources = current ? "[('xkb', 'us'), ('xkb', 'ru')]" : "@a(ss) []";
    g_settings_set_value(settings, "sources", g_variant_parse(nullptr, sources, nullptr, nullptr, nullptr));
    const std::string recent = current ? "[('xkb', '" + std::string(current) + "')]" : "@a(ss) []";
    g_settings_set_value(settings, "mru-sources", g_variant_parse(nullptr, recent.c_str(), nullptr, nullptr, nullptr));
    g_object_unref(settings);
}

class PortalTypingLayout : public PortalTyping, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PortalTypingLayout, OnlyTextTheLayoutCanTypeIsSent) {
    const LayoutCase& c = GetParam();
    auto portal = start_portal("plain");
    ASSERT_TRUE(portal);
    set_layout(c.layout);
    keep_input_sources(c.current_source);
    auto typed = platform::insert_text(c.text);
    if (c.error) {
        ASSERT_FALSE(typed.ok());
        EXPECT_EQ(typed.error(), c.error);
        EXPECT_TRUE(keys_sent(*portal).empty());
    } else {
        ASSERT_TRUE(typed.ok()) << typed.error();
        EXPECT_EQ(keys_sent(*portal).size(), 2 + 2 * utf8::decode(c.text).size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PortalTypingLayout,
    ::testing::Values(
        LayoutCase{"CyrillicOnUs", "us", "Hi Привет, мир 😀",
                   "characters outside the keyboard layout: \"П\", \"р\", \"и\", \"в\", \"е\", \"т\", \"м\", \"😀\""},
        LayoutCase{"CyrillicOnRu", "ru", "Привет", nullptr},
        // GNOME's keymap holds every source as a group; the one in use is the
        // desktop's current source, not the first.
        LayoutCase{"CyrillicWithRuInUse", "us,ru", "Привет", nullptr, "ru"},
        LayoutCase{"LatinWithRuInUse", "us,ru", "Hello", "characters outside the keyboard layout: \"H\", \"e\", \"l\", \"o\"",
                   "ru"},
        LayoutCase{"CyrillicWithUsInUse", "us,ru", "мир", "characters outside the keyboard layout: \"м\", \"и\", \"р\"",
                   "us"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(PortalTyping, WithoutALastingConsentTheDesktopIsAskedAtStartAndAgainByADictation) {
    // A portal that hands out no restore token: every start begins without consent.
    end_this_process_session();
    auto portal = start_portal("no-token");
    ASSERT_TRUE(portal);
    ask_typing_consent_at_start();
    ASSERT_TRUE(wait_for_calls(*portal, "Start", 1)) << "the consent was not asked for at start";
    EXPECT_FALSE(std::filesystem::exists(*platform::wayland::restore_token_path()));

    // The next start, whose dialog went unanswered: the dictation about to be
    // typed asks for the consent instead of being blocked.
    portal.reset();
    end_this_process_session();
    portal = start_portal("no-token");
    ASSERT_TRUE(portal);
    const InsertionCalls calls = system_insertion_calls();
    EXPECT_TRUE(calls.trusted());
    EXPECT_EQ(calls_named(*portal, "Start").size(), 1u);
    ASSERT_TRUE(calls.insert("ok").ok());
    EXPECT_EQ(keys_sent(*portal), strokes({'o', 'k'}));
}

TEST_F(PortalTyping, ARefusedConsentTypesNothingUntilAskedAgain) {
    auto portal = start_portal("refuse=Start");
    ASSERT_TRUE(portal);
    auto typed = platform::insert_text("secret");
    ASSERT_FALSE(typed.ok());
    EXPECT_NE(typed.error().find("refused"), std::string::npos) << typed.error();
    EXPECT_TRUE(keys_sent(*portal).empty());
    EXPECT_FALSE(std::filesystem::exists(*platform::wayland::restore_token_path()));
    EXPECT_FALSE(synthetic_input_allowed(false));
    EXPECT_FALSE(synthetic_input_allowed(true));

    // The accessibility request asks for consent again; granted, it counts.
    portal.reset();
    portal = start_portal("plain");
    ASSERT_TRUE(portal);
    EXPECT_TRUE(synthetic_input_allowed(true));
    EXPECT_EQ(calls_named(*portal, "Start").size(), 1u);
    EXPECT_TRUE(synthetic_input_allowed(false));
    EXPECT_TRUE(keys_sent(*portal).empty());
}

}  // namespace
}  // namespace sorvel
