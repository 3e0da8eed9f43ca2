#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/commands.h"
#include "services_fixture.h"
#include "platform/session.h"
#include "services/autostart.h"
#include "services/commands.h"

#include <gio/gdesktopappinfo.h>

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Value of `key` in a desktop entry's text (first match), or "" when absent.
std::string entry_value(const std::string& text, const std::string& key) {
    // The key must open the line and be followed directly by `=`, so "Exec" does not match
    // "TryExec=". The value comes back raw, with its quotes and backslashes.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// desktop-file-validate's complaints about `file` ("" when it has none), or
// nothing when the tool is not installed.
std::optional<std::string> validate(const fs::path& file) {
    // Asked first because popen succeeds even when the tool is missing, and the shell's failure
    // would then pass for a complaint about the file.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return std::nullopt;
    std::string out;
    // The quotes let the path contain spaces; `file` must not contain a single quote itself. Error
    // output is joined in so that complaints on either stream are caught.
    FILE* pipe = popen(("desktop-file-validate '" + file.string() + "' 2>&1").c_str(), "r");
    if (!pipe) return std::nullopt;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    int status = pclose(pipe);
    // A failure without output still has to give a text, since callers take "" as a pass.
    if (status != 0 && out.empty()) out = "exit status " + std::to_string(status);
    return out;
}

// The stream is a temporary that closes at the end of the statement, so the text can be read back
// on the next line. The parent folder must exist already.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// XDG_CONFIG_HOME counts only when it holds an absolute path. Unset, empty or relative, it gives
// way to .config under HOME, and with neither there is no path at all.
TEST(Autostart, EntryLivesInTheConfigFolder) {
    struct Case {
        // nullopt leaves the variable unset, which is a different case from "" (set but empty).
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/x/conf", "/h", "/x/conf/autostart/sorvel.desktop"},
        {std::nullopt, "/h", "/h/.config/autostart/sorvel.desktop"},
        {"", "/h", "/h/.config/autostart/sorvel.desktop"},
        {"relative/conf", "/h", "/h/.config/autostart/sorvel.desktop"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.xdg.value_or("(unset)") + " " + k.home.value_or("(unset)"));
        ScopedEnv xdg("XDG_CONFIG_HOME", k.xdg);
        ScopedEnv home("HOME", k.home);
        auto path = autostart_entry_path();
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, k.expected);
    }
}

// Two layers of escaping meet in a quoted path: the quoting puts a backslash before `$`, a
// backtick, `"` and a backslash, then the entry format doubles each backslash. So `$` is written
// with two backslashes before it, and a single backslash becomes four. Paths of plain characters
// stay unquoted. A relative path, a line break, a byte that is not UTF-8 and a percent sign are
// refused.
TEST(Autostart, ExecNamesTheProgramSoEveryDesktopRunsThatPath) {
    struct Case {
        const char* program;
        const char* exec;  ///< the Exec value, or nullptr when the path is refused
    };
    const Case cases[] = {
        {"/usr/bin/sorvel", "/usr/bin/sorvel"},
        {"/opt/my-apps_2/sorvel+x.bin", "/opt/my-apps_2/sorvel+x.bin"},
        {"/home/ann/My Apps/sorvel", "\"/home/ann/My Apps/sorvel\""},
        {"/tmp/a$b`c\"d/sorvel", "\"/tmp/a\\\\$b\\\\`c\\\\\"d/sorvel\""},
        {"/tmp/back\\slash/sorvel", "\"/tmp/back\\\\\\\\slash/sorvel\""},
        {"/tmp/100%/sorvel", nullptr},  // started through a link instead
        {"/tmp/Рабочий стол/sorvel", "\"/tmp/Рабочий стол/sorvel\""},
        {"bin/sorvel", nullptr},
        {"/tmp/new\nline/sorvel", nullptr},
        {"/tmp/bad\xff/sorvel", nullptr},
    };
    // The process id keeps test runs going on at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("sorvel-autostart-exec-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.program);
        auto text = autostart_entry_text(k.program);
        // The value may be read only on success and the error only on failure, hence the choice in
        // the message.
        ASSERT_EQ(text.ok(), k.exec != nullptr) << (text.ok() ? *text : text.error());
        if (!text) continue;
        EXPECT_EQ(entry_value(*text, "Exec"), k.exec);
        // The validator expects the .desktop ending, so the file cannot have just any name.
        fs::path file = dir / "sorvel.desktop";
        write(file, *text);
        if (auto complaints = validate(file)) {
            EXPECT_EQ(*complaints, "");
        }
    }
    fs::remove_all(dir);
}

TEST(Autostart, OnWritesTheEntryOffRemovesItAndStatusFollows) {
    ServicesFixture fx;
    fs::path entry = fx.dir / "conf" / "autostart" / "sorvel.desktop";
    // Neither the entry nor its folder exists yet: that reads as off, and switching on has to
    // create the folder.
    EXPECT_FALSE(autostart_enabled(entry));
    ASSERT_TRUE(set_autostart_at(entry, true, "/usr/bin/sorvel").ok());
    EXPECT_TRUE(autostart_enabled(entry));
    EXPECT_EQ(entry_value(file_text(entry), "Exec"), "/usr/bin/sorvel");
    EXPECT_EQ(entry_value(file_text(entry), "Type"), "Application");
    // On again rewrites the entry for the program that asks now.
    ASSERT_TRUE(set_autostart_at(entry, true, "/opt/sorvel/bin/sorvel").ok());
    EXPECT_EQ(entry_value(file_text(entry), "Exec"), "/opt/sorvel/bin/sorvel");
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left beside the entry";
    ASSERT_TRUE(set_autostart_at(entry, false, "/usr/bin/sorvel").ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostart_enabled(entry));
    // Removing what is not there counts as success, so switching off can be repeated.
    EXPECT_TRUE(set_autostart_at(entry, false, "/usr/bin/sorvel").ok()) << "off when already off";
}

// What GIO (GNOME's autostart) makes of the entry at `file`: the program it
// would start, or nothing when it refuses the entry.
std::optional<fs::path> gio_program(const fs::path& file) {
    // GIO gives null when it cannot find the program named in Exec, not only when the file is
    // malformed.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (!info) return std::nullopt;
    // The string belongs to `info`, so it is copied into a path before the object is released.
    fs::path exe = g_app_info_get_executable(G_APP_INFO(info));
    g_object_unref(info);
    return exe;
}

// `%` opens a field code in Exec, so a path containing one cannot be written as it is. The entry
// names a link in the state folder instead, and the link points to the program: for "100%
// sure/sorvel" Exec holds only the link's path.
TEST(Autostart, APathWithPercentStartsThroughALinkThatGioAccepts) {
    ServicesFixture fx;
    const fs::path program = fx.dir / "100% sure" / "sorvel";
    fs::create_directories(program.parent_path());
    write(program, "#!/bin/sh\n");
    // GIO looks for an executable file, so without this permission it would refuse the entry for a
    // reason that has nothing to do with the percent sign.
    fs::permissions(program, fs::perms::owner_all);
    const fs::path state = fx.dir / "state";
    fs::create_directories(state);
    const fs::path entry = fx.dir / "conf" / "autostart" / "sorvel.desktop";

    // The format's own escape ("%%") is refused by GIO, which looks for the
    // program under that name.
    write(fx.dir / "escaped.desktop", "[Desktop Entry]\nType=Application\nName=S\nExec=\"" +
                                          (program.parent_path().parent_path() / "100%% sure" / "sorvel").string() +
                                          "\"\n");
    EXPECT_FALSE(gio_program(fx.dir / "escaped.desktop")) << "GIO took the escaped path: the link is not needed";

    ASSERT_TRUE(set_autostart_at(entry, true, program, state).ok());
    const fs::path link = state / k_program_link_name;
    EXPECT_EQ(entry_value(file_text(entry), "Exec"), link.string());
    EXPECT_EQ(fs::read_symlink(link), program);
    auto started = gio_program(entry);
    ASSERT_TRUE(started) << "GIO refused the entry:\n" << file_text(entry);
    // GIO reports the link, so both sides are resolved before they are compared.
    EXPECT_EQ(fs::canonical(*started), fs::canonical(program));
    if (auto complaints = validate(entry)) {
        EXPECT_EQ(*complaints, "");
    }

    // On again for a moved program replaces the link; off removes both.
    const fs::path moved = fx.dir / "50%" / "sorvel";
    // This folder has a percent sign too, so the link is needed again. Exec keeps naming the same
    // link; only its target changes.
    fs::create_directories(moved.parent_path());
    fs::copy_file(program, moved);
    ASSERT_TRUE(set_autostart_at(entry, true, moved, state).ok());
    EXPECT_EQ(fs::read_symlink(link), moved);
    ASSERT_TRUE(set_autostart_at(entry, false, moved, state).ok());
    EXPECT_FALSE(fs::exists(entry));
    // symlink_status looks at the link itself; plain exists() follows it and would miss a leftover
    // link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(set_autostart_at(entry, true, moved, std::nullopt).ok()) << "no folder for the link";
}

TEST(Autostart, APlantedLinkIsReplacedOrRemovedNeverFollowed) {
    ServicesFixture fx;
    fs::path dir = fx.dir / "conf" / "autostart";
    fs::create_directories(dir);
    fs::path victim = fx.dir / "victim.txt";
    fs::path entry = dir / "sorvel.desktop";

    // The text tells whether anything was written through the link: it must still read "keep me"
    // after both on and off.
    write(victim, "keep me");
    fs::create_symlink(victim, entry);
    EXPECT_FALSE(autostart_enabled(entry)) << "a link is not our entry";
    ASSERT_TRUE(set_autostart_at(entry, true, "/usr/bin/sorvel").ok());
    EXPECT_EQ(file_text(victim), "keep me");
    // The link has given its place to a regular file, which is why the entry now counts as
    // enabled.
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_TRUE(autostart_enabled(entry));

    // The entry is a regular file by now and has to go before a link can be planted under its name
    // again.
    fs::remove(entry);
    fs::create_symlink(victim, entry);
    ASSERT_TRUE(set_autostart_at(entry, false, "/usr/bin/sorvel").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(file_text(victim), "keep me");

    // A directory in the entry's place is left alone and named in the error.
    fs::create_directories(entry);
    auto status = set_autostart_at(entry, true, "/usr/bin/sorvel");
    ASSERT_FALSE(status.ok());
    // The error has to name the entry so that the user can find what is in the way.
    EXPECT_NE(status.error().find("sorvel.desktop"), std::string::npos) << status.error();
    EXPECT_TRUE(fs::is_directory(entry));
}

TEST(Autostart, RunningProgramIsThisProcess) {
    auto program = running_program();
    ASSERT_TRUE(program.ok()) << program.error();
    EXPECT_TRUE(program->is_absolute());
    // Tied to the name of the test binary: renaming that target means changing this line.
    EXPECT_EQ(program->filename(), "services_unit_tests");
    EXPECT_TRUE(fs::is_regular_file(*program));
}

TEST(Autostart, CommandsWriteTheEntryForTheRunningProgram) {
    ServicesFixture fx;
    // Leads the commands to the same file that `entry` names below.
    ScopedEnv xdg("XDG_CONFIG_HOME", (fx.dir / "conf").string());
    Catalogue c;
    register_services_commands(c, fx.settings, fx.hooks);
    CommandContext ctx{fx.app};
    // Takes a call through look-up, argument conversion and run, in that order. A conversion error
    // is returned as it is, so the command itself does not run with bad arguments.
    auto run = [&](const std::string& name, const json& raw) -> Result<json> {
        const Command* command = c.find(name);
        if (!command) return err("unknown " + name);
        auto args = convert_args(name, *command, raw);
        if (!args) return args;
        return run_command(name, *command, ctx, *args);
    };
    fs::path entry = fx.dir / "conf" / "autostart" / "sorvel.desktop";

    EXPECT_EQ(*run("autostart_status", json::object()), false);
    EXPECT_EQ(*run("set_autostart", {{"enabled", true}}), nullptr);
    EXPECT_EQ(*run("autostart_status", json::object()), true);
    // Compared with the bare path, so this holds while the build folder's name needs no quoting; a
    // space in it would put quotes around the value.
    EXPECT_EQ(entry_value(file_text(entry), "Exec"), running_program()->string());
    EXPECT_EQ(*run("set_autostart", {{"enabled", false}}), nullptr);
    EXPECT_EQ(*run("autostart_status", json::object()), false);
    EXPECT_FALSE(fs::exists(entry));

    struct Case {
        json args;
        const char* error;
    };
    // Neither a text nor the number 1 is taken for true: the argument must be a JSON boolean.
    const Case bad[] = {
        {json::object(), "command set_autostart: missing argument `enabled`"},
        {{{"enabled", "yes"}}, "command set_autostart: argument `enabled` must be a boolean"},
        {{{"enabled", 1}}, "command set_autostart: argument `enabled` must be a boolean"},
    };
    for (const auto& k : bad) {
        auto reply = run("set_autostart", k.args);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), k.error);
    }
    // The entry was removed above, so its absence shows that none of the bad calls switched
    // autostart on.
    EXPECT_FALSE(fs::exists(entry));

    // With both variables gone there is no place for an entry: the status still answers false,
    // while switching on has to fail.
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(*run("autostart_status", json::object()), false);
    EXPECT_FALSE(run("set_autostart", {{"enabled", true}}).ok());
}

TEST(PlatformInfo, NamesTheSessionAndAKdeDesktopFromItsEnvironment) {
    struct Case {
        std::optional<std::string> wayland_display;
        std::optional<std::string> session_type;
        std::optional<std::string> desktop;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, R"("session":"x11")"},
        {std::nullopt, "x11", std::nullopt, R"("session":"x11")"},
        {"wayland-0", std::nullopt, std::nullopt, R"("session":"wayland")"},
        {"", "wayland", std::nullopt, R"("session":"wayland")"},
        {"", "tty", std::nullopt, R"("session":"x11")"},
        {"wayland-0", std::nullopt, "KDE", R"("session":"wayland","desktop":"kde")"},
        {std::nullopt, "x11", "KDE", R"("session":"x11","desktop":"kde")"},
        {"wayland-0", std::nullopt, "GNOME", R"("session":"wayland")"},
    };
    ServicesFixture fx;
    Catalogue c;
    register_permission_commands(c, fx.hooks);
    CommandContext ctx{fx.app};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expected);
        ScopedEnv display("WAYLAND_DISPLAY", k.wayland_display);
        ScopedEnv type("XDG_SESSION_TYPE", k.session_type);
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", k.desktop);
        auto reply = run_command("platform_info", *c.find("platform_info"), ctx, json::object());
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->dump(), R"({"os":"linux",)" + k.expected + "}");
    }
}
