/*
 * Checks which start command companion_setup_in offers for the companion service. Each test builds
 * a small folder tree with empty files under a temporary directory, then passes the unit folders
 * to search and the folder of the running program. A systemd unit gives a systemctl command;
 * without one, the result is the path of a server program found relative to that folder, quoted
 * for a shell where needed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/companion.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    // The process id keeps parallel test processes apart; within one process each test removes the
    // folder before the next creates it.
    fs::path path = fs::temp_directory_path() / ("sorvel-companion-" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";
}

}  // namespace

TEST(CompanionSetup, TheSystemUnitElseTheProgramBesideThisOne) {
    TempDir tmp;
    const fs::path units = tmp.path / "units", other_units = tmp.path / "etc-units";
    const fs::path installed = tmp.path / "usr/libexec/sorvel", built = tmp.path / "build/src/libexec/sorvel";
    const fs::path beside = tmp.path / "opt/sorvel", bare = tmp.path / "bare";
    touch(tmp.path / "usr/bin/sorvel-server");
    touch(beside / "sorvel-server");
    touch(tmp.path / "build/server/sorvel-server");
    fs::create_directories(built);
    fs::create_directories(installed);
    fs::create_directories(bare);

    // Without the unit: the installed service, one next to this program, or the build tree's.
    EXPECT_EQ(companion_setup_in({units}, installed).start, (tmp.path / "usr/bin/sorvel-server").string());
    EXPECT_EQ(companion_setup_in({units}, beside).start, (beside / "sorvel-server").string());
    EXPECT_FALSE(companion_setup_in({units}, installed).system_unit);
    // From build/src/libexec/sorvel, three levels up is build, and server/sorvel-server lies under
    // it.
    EXPECT_EQ(companion_setup_in({units}, built).start, (tmp.path / "build/server/sorvel-server").string());
    // Nothing found: the bare name is left for the shell to look up.
    EXPECT_EQ(companion_setup_in({units}, bare).start, "sorvel-server");

    // The package's unit in any of systemd's folders wins.
    touch(units / "sorvel-server.service");
    for (const auto& dir : {installed, bare}) {
        // other_units was never created, so a missing folder must be passed over.
        CompanionSetup setup = companion_setup_in({other_units, units}, dir);
        EXPECT_TRUE(setup.system_unit);
        EXPECT_EQ(setup.start, "sudo systemctl enable --now sorvel-server");
    }
}

TEST(CompanionSetup, APathWithSpacesOrQuotesIsOneShellWord) {
    TempDir tmp;
    const fs::path odd = tmp.path / "my sorvel's/bin";
    touch(odd / "sorvel-server");
    const std::string start = companion_setup_in({}, odd).start;
    EXPECT_EQ(start, "'" + tmp.path.string() + "/my sorvel'\\''s/bin/sorvel-server'");
}
