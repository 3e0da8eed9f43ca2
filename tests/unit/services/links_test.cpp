/*
 * Exercises the parts that reach outside the process: the server health probe, opening links and
 * settings panels, and the X11 permission checks. Real programs are replaced by recording scripts
 * found through a temporary PATH, servers by loopback sockets, and the desktop by a private Xvfb
 * display. Since children are started, helpers also look through /proc to confirm that none is
 * left behind. Environment changes and helper objects are scoped, so each test undoes its own
 * setup.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>

#include "services_fixture.h"
#include "platform/permissions.h"
#include "services/links.h"

// Xlib last: its macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace sorvel;
using namespace sorvel::test_support;
namespace fs = std::filesystem;

namespace {

// Pids of this process's children that still exist (running or zombie).
std::vector<int> child_pids() {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat = file_text(entry.path() / "stat");
        // In /proc/<pid>/stat the state and parent pid follow the program name, which stands in
        // parentheses and may itself contain spaces or parentheses. Searching for the last one
        // finds the true end of the name. Entries that are not processes yield no parenthesis and
        // are skipped.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
            out.push_back(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// A directory for PATH holding executable scripts that record their arguments.
struct FakeBin {
    // The pid in the name keeps test processes running at the same time out of each other's
    // directories.
    fs::path dir = fs::temp_directory_path() / ("sorvel-bin-" + std::to_string(::getpid()));
    FakeBin() { fs::create_directories(dir); }
    ~FakeBin() { fs::remove_all(dir); }
    void add(const std::string& name) {
        fs::path script = dir / name;
        // The script writes to out.tmp and then renames it, so a waiting reader never sees a
        // half-written file. mv has an absolute path because the tests set PATH to this directory
        // alone. Printing "$0" and each argument on its own line makes the argument boundaries
        // visible.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" << dir.string() << "/out.tmp\"\n/bin/mv \""
                              << dir.string() << "/out.tmp\" \"" << dir.string() << "/out\"\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // The recorded arguments (program name first), once the script has finished writing.
    std::string wait_output() {
        // Waits at most about five seconds, 500 rounds of 10 ms.
        for (int i = 0; i < 500 && !fs::exists(dir / "out"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string text = file_text(dir / "out");
        // Removing the file lets the next call wait for a new run instead of reading this one
        // again.
        fs::remove(dir / "out");
        return text;
    }
};

// Reaping may happen a little after the child exits, so this polls for up to about five seconds.
// It returns without failing on a timeout; the caller has to check if that matters.
void wait_for_no_children() {
    for (int i = 0; i < 500 && !child_pids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(ServerHealth, AnyAnswerBelow500IsHealthy) {
    // The boundary lies between 499 and 500: a client error still proves that the server is
    // answering.
    const std::pair<int, bool> cases[] = {{200, true}, {400, true}, {404, true}, {499, true}, {500, false}, {503, false}};
    LoopbackServer server;
    for (auto [status, healthy] : cases) {
        SCOPED_TRACE(status);
        server.answer = {status, "{}"};
        EXPECT_EQ(server_health(server.url("/base")), healthy);
    }
    auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/base/api/graphql");
    EXPECT_EQ(seen[0].body, R"({"query":"{ __typename }"})");
    EXPECT_EQ(seen[0].body.size(), 26u);
    EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

TEST(ServerHealth, TrailingSlashesAreRemoved) {
    LoopbackServer server;
    // The extra slashes must collapse, so that the joined path starts with one slash and not
    // several.
    EXPECT_TRUE(server_health(server.url("/") + "//"));
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].target, "/api/graphql");
}

TEST(ServerHealth, NoAnswerIsUnhealthy) {
    EXPECT_FALSE(server_health("http://127.0.0.1:" + std::to_string(closed_port())));
    // The .invalid top-level domain is reserved and never resolves, which covers a failed name
    // lookup.
    EXPECT_FALSE(server_health("http://host.invalid"));

    // A server that accepts the connection but never answers: the 6 s limit ends the probe.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, so bind picks a free one and getsockname reads it
    // back for the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough for the kernel to complete connections. As accept is never called, the
    // client connects and then waits for a reply that does not come.
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server_health("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));
    // Leaves two seconds of slack above the probe's limit for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ::close(fd);
}

TEST(OpenUrl, OnlyWebAndSettingsSchemesReachTheOpener) {
    FakeBin bin;
    bin.add("xdg-open");
    // With PATH reduced to this directory, the desktop's real opener cannot be found and started.
    ScopedEnv path("PATH", bin.dir.string());
    const std::pair<const char*, bool> cases[] = {
        {"http://", true},
        {"https://example.com/a b?c=1&d", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
        {"HTTPS://example.com", false},
        {"Http://example.com", false},
        {"file:///etc/passwd", false},
        {"mailto:a@b.c", false},
        {"http:/", false},
        {"", false},
        {"-h", false},
    };
    for (auto [url, allowed] : cases) {
        SCOPED_TRACE(url);
        auto opened = open_url(url);
        ASSERT_EQ(opened.ok(), allowed) << (opened.ok() ? "" : opened.error());
        if (allowed) {
            // The URL must arrive as one unchanged argument. Had a shell split "a b" or acted on
            // the ampersand, the recorded lines would differ.
            EXPECT_EQ(bin.wait_output(), bin.dir.string() + "/xdg-open\n" + url + "\n");
        } else {
            EXPECT_EQ(opened.error(), "blocked url scheme");
        }
    }
    wait_for_no_children();
    EXPECT_TRUE(child_pids().empty()) << "the opener was left as a zombie";
}

TEST(OpenUrl, MissingOpenerIsReported) {
    FakeBin bin;  // empty
    ScopedEnv path("PATH", bin.dir.string());
    auto opened = open_url("https://example.com");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "failed to open https://example.com: No such file or directory");
}

TEST(SettingsPanels, FirstInstalledPanelOpensElseTheOpenersError) {
    FakeBin bin;
    ScopedEnv path("PATH", bin.dir.string());
    // With no panel program installed, the error names the GNOME control centre command, including
    // its argument.
    auto missing = open_settings_panel(PrivacyPane::Accessibility);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "failed to open gnome-control-center universal-access: No such file or directory");

    // Only pavucontrol exists at this point, so the microphone request has to find it although the
    // GNOME control centre is missing.
    bin.add("pavucontrol");
    ASSERT_TRUE(open_settings_panel(PrivacyPane::Microphone).ok());
    EXPECT_EQ(bin.wait_output(), bin.dir.string() + "/pavucontrol\n--tab=4\n");
    bin.add("gnome-control-center");
    ASSERT_TRUE(open_settings_panel(PrivacyPane::KeyboardAccess).ok());
    EXPECT_EQ(bin.wait_output(), bin.dir.string() + "/gnome-control-center\nkeyboard\n");
    wait_for_no_children();
}

namespace {

// An Xvfb server on a free display for one test.
struct VirtualDisplay {
    // Stays 0 when no server was started, which tells the destructor that there is nothing to
    // stop.
    pid_t pid = 0;
    // Set only after the server has reported its display number, so an empty value means that the
    // test should be skipped.
    std::optional<ScopedEnv> display;
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets the write end of the pipe as descriptor 3, the number passed to
        // -displayfd. Xvfb picks a free display and writes its number there once it is ready.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // -noreset: each check opens and closes its own connection, and a
        // server that resets after its last client would refuse the next.
        std::vector<std::string> argv = {"Xvfb",  "-displayfd", "3", "-nolisten", "tcp",
                                         "-noreset", "-screen",  "0", "640x480x24"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid = 0;
            ::close(fds[0]);
            return;
        }
        // The parent has closed its write end, so if the server exits early the read meets end of
        // file instead of blocking. A normal reply such as "99\n" becomes DISPLAY ":99".
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) display.emplace("DISPLAY", ":" + number);
    }
    ~VirtualDisplay() {
        // DISPLAY is restored first, so it does not point to a server that is being stopped.
        display.reset();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // Collects the exit status; without it the server would remain a zombie, which
            // child_pids also counts.
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST(Permissions, WithoutADisplayNothingIsGranted) {
    ScopedEnv display("DISPLAY", std::nullopt);
    // Both argument values must give false, since there is no X server to ask.
    EXPECT_FALSE(synthetic_input_allowed(false));
    EXPECT_FALSE(synthetic_input_allowed(true));
    EXPECT_FALSE(keyboard_access_granted());
    EXPECT_FALSE(primary_mouse_down());
}

TEST(Permissions, AVirtualDisplayAcceptsSyntheticInputAndReportsTheButton) {
    VirtualDisplay x;
    if (!x.display) GTEST_SKIP() << "Xvfb is not available";
    EXPECT_TRUE(synthetic_input_allowed(false));
    EXPECT_TRUE(keyboard_access_granted());
    EXPECT_FALSE(primary_mouse_down());
    // The server releases a synthetic press when its client goes away, so
    // this test holds the button through its own connection.
    Display* presser = XOpenDisplay(nullptr);
    // A null name makes Xlib read DISPLAY, so this connection goes to the same virtual server that
    // the checks use.
    ASSERT_NE(presser, nullptr);
    XTestFakeButtonEvent(presser, 1, True, CurrentTime);
    // Xlib buffers requests. XSync sends them and waits until the server has processed them, so
    // the query on another connection sees the press; without it the check could run too early.
    XSync(presser, False);
    EXPECT_TRUE(primary_mouse_down());
    // The release is checked while the connection is still open, so the button goes up because of
    // this event and not because the client left.
    XTestFakeButtonEvent(presser, 1, False, CurrentTime);
    XSync(presser, False);
    EXPECT_FALSE(primary_mouse_down());
    XCloseDisplay(presser);
}
