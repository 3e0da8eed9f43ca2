// The sorvel-server program itself: flags, start-up line, request log on
// standard error, the application key from the environment, clean stop on
// SIGTERM and SIGINT, and refusal of a busy port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fixtures.h"

// Each test starts the built program as a separate process, with standard error redirected into a
// pipe, and talks to it over loopback like a real client. The start-up line read from that pipe
// tells the test which ports were opened, and the text collected from then on serves as the
// request log to check. A test then signals the process, or lets it fail by itself, and looks at
// its exit status. The exit has to be awaited before the log is checked, since that wait also
// collects the last output.
extern char** environ;

namespace sorvel::server {
namespace {

using testing::TempDir;

// A child sorvel-server whose standard error is collected.
struct Child {
    pid_t pid = -1;
    int err_fd = -1;
    std::string err;

    // Builds the argument and environment arrays, then spawns the program with the pipe's write
    // end as its descriptor 2. A failed spawn leaves pid at -1 and throws nothing, while a failed
    // pipe throws.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> argv_s = {SORVEL_SERVER_BINARY};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken only once argv_s is complete, because a later insertion could
        // move the strings and leave them dangling. The same holds for env_s and envp below.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        // Copies the test's own environment except SORVEL_APP_API_KEY, so a key set in the shell
        // that runs the tests cannot change the outcome. A test that wants a key passes it in
        // extra_env.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("SORVEL_APP_API_KEY=", 0) != 0) env_s.emplace_back(*e);
        env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the write end, or reading would never meet the end
        // of the pipe after the child exits and drain() would block.
        close(fds[1]);
        err_fd = fds[0];
    }
    // Kills and reaps a child that is still running, for instance when an ASSERT left the test
    // early. After a successful wait_exit() pid is -1 and only the pipe is left to close.
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err_fd >= 0) close(err_fd);
    }

    // Reads standard error until `pattern` matches or the time is up.
    std::smatch wait_for(const std::regex& pattern, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::smatch match;
        // The search covers all text collected so far, so a line that arrived during an earlier
        // call matches at once. New bytes are searched before the clock is checked, and a pattern
        // split between two reads is still found.
        while (!std::regex_search(err, match, pattern) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{err_fd, POLLIN, 0};
            // Waking every 100 ms keeps the deadline in force while the child is silent.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(err_fd, buf, sizeof buf);
            // At the end of the pipe no more text can come, so the caller gets an empty match
            // without waiting out the limit.
            if (n <= 0) break;
            err.append(buf, static_cast<std::size_t>(n));
        }
        // The match points into err rather than holding copies. Read its groups before another
        // wait_for() or drain() appends to err.
        return match;
    }

    // Reads standard error to its end (the child has exited).
    void drain() {
        char buf[4096];
        for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    }

    // Exit status after the process ended by itself within the limit, or -1.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The process is reaped and its number may be reused, so the destructor must no
                // longer signal it.
                pid = -1;
                drain();
                // A death by signal is reported the way shells do it: SIGKILL, number 9, gives
                // 137. It therefore cannot pass for the clean 0 the tests expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

// Matches the start-up line; groups 1, 2 and 3 are the transcribe, enhance and api ports.
const std::regex listening(R"(transcribe (\d+), enhance (\d+), api (\d+))");

// Port 0 lets the system pick a free port, so tests can run side by side. The order matters to
// callers: one replaces an element by its index and another erases a flag with its value.
std::vector<std::string> free_port_args(const TempDir& dir) {
    return {"--asr-port", "0", "--polish-port=0", "--api-port", "0", "--data-dir", dir.path, "--decoders", "1",
            "--model-dir", "/nonexistent-model"};
}

TEST(ServerProcess, ServesLogsAndStopsCleanlyOnSigterm) {
    TempDir dir;
    Child child(free_port_args(dir));
    auto ports = child.wait_for(listening);
    ASSERT_FALSE(ports.empty()) << child.err;
    int api = std::stoi(ports[3]);
    int polish = std::stoi(ports[2]);

    httplib::Client client("127.0.0.1", api);
    auto probe = client.Post("/api/graphql", R"({"query":"{ __typename }"})", "application/json");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    auto login = client.Post(
        "/api/graphql",
        R"({"query":"mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }","variables":{"e":"zed@example.com","p":"hunter2-secret"}})",
        "application/json");
    ASSERT_TRUE(login);
    EXPECT_NE(login->body.find("invalid email or password"), std::string::npos);
    httplib::Client polisher("127.0.0.1", polish);
    auto enhanced = polisher.Post("/enhance", R"({"dictionary":[],"lang":"en","text":"hello there"})", "application/json");
    ASSERT_TRUE(enhanced);
    EXPECT_EQ(enhanced->body, R"({"text":"Hello there."})");

    // Holds the signal back until the enhance request has shown up in the log.
    child.wait_for(std::regex("POST /enhance 200 \\d+ ms"));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(child.wait_exit(), 0) << child.err;
    EXPECT_NE(child.err.find("POST /api/graphql 200 "), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("sorvel-server stopped"), std::string::npos) << child.err;
    // The log is complete here, as wait_exit() drained it. Neither the password nor the address
    // from the login may appear in it, even in part.
    EXPECT_EQ(child.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(child.err.find("zed@"), std::string::npos);
    // The database survives the stop.
    EXPECT_TRUE(std::ifstream(dir.path + "/sorvel-server.db").good());
}

// Under its system unit systemd names the state folder in STATE_DIRECTORY.
TEST(ServerProcess, KeepsItsDatabaseInTheStateDirectoryOfSystemd) {
    TempDir dir;
    std::vector<std::string> args = free_port_args(dir);
    auto flag = std::find(args.begin(), args.end(), "--data-dir");
    ASSERT_NE(flag, args.end());
    args.erase(flag, flag + 2);  // the folder comes from the environment alone
    // XDG_DATA_HOME names a second candidate folder, which must lose to STATE_DIRECTORY; the last
    // check proves it was not even created.
    Child child(args, {"STATE_DIRECTORY=" + dir.path, "XDG_DATA_HOME=" + dir.path + "/xdg"});
    ASSERT_FALSE(child.wait_for(listening).empty()) << child.err;
    EXPECT_NE(child.err.find("; data in " + dir.path + ";"), std::string::npos) << child.err;
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(child.wait_exit(), 0) << child.err;
    EXPECT_TRUE(std::ifstream(dir.path + "/sorvel-server.db").good());
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/xdg"));
}

TEST(ServerProcess, StopsOnSigintToo) {
    TempDir dir;
    Child child(free_port_args(dir));
    ASSERT_FALSE(child.wait_for(listening).empty()) << child.err;
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    EXPECT_EQ(child.wait_exit(), 0) << child.err;
}

TEST(ServerProcess, ApplicationKeyComesFromTheEnvironment) {
    TempDir dir;
    std::vector<std::string> args = free_port_args(dir);
    args.push_back("--allow-app-key-tickets");  // the key alone answers
    Child child(args, {"SORVEL_APP_API_KEY=key-from-environment"});
    auto ports = child.wait_for(listening);
    ASSERT_FALSE(ports.empty()) << child.err;
    httplib::Client client("127.0.0.1", std::stoi(ports[3]));
    // With a key set in the environment, this other key must be refused: the variable replaces it
    // and does not add to it.
    auto with_default = client.Get("/admin-api/api/tickets?email=a%40b.c", {{"X-App-Key", "sorvel-desktop-app"}});
    ASSERT_TRUE(with_default);
    EXPECT_EQ(with_default->status, 401);
    auto with_env = client.Get("/admin-api/api/tickets?email=a%40b.c", {{"X-App-Key", "key-from-environment"}});
    ASSERT_TRUE(with_env);
    EXPECT_EQ(with_env->status, 200);
    EXPECT_EQ(with_env->body, R"({"tickets":[]})");
}

TEST(ServerProcess, RefusesBadFlagsAndABusyPort) {
    {
        Child child({"--asr-port", "not-a-port"});
        // A bad flag ends with status 2, a port that cannot be opened with 1 further down, so a
        // caller can tell the two apart.
        EXPECT_EQ(child.wait_exit(), 2);
        EXPECT_NE(child.err.find("not a port number"), std::string::npos) << child.err;
    }
    // Keeps its port bound until the end of the test, so the child finds it taken.
    httplib::Server holder;
    int busy = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(busy, 0);
    TempDir dir;
    auto args = free_port_args(dir);
    // Index 4 is right because "--polish-port=0" is a single element: the flags sit at 0, 2 and 3.
    args[4] = std::to_string(busy);  // the value of --api-port
    Child child(args);
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_NE(child.err.find("cannot listen on 127.0.0.1:" + std::to_string(busy)), std::string::npos) << child.err;
}

TEST(ServerProcess, StopsWithinAFewSecondsDespiteAStalledClient) {
    TempDir dir;
    Child child(free_port_args(dir));
    auto ports = child.wait_for(listening);
    ASSERT_FALSE(ports.empty()) << child.err;
    // A request that never finishes arriving: one byte of its body now and then.
    testing::RawConnection stalled(std::stoi(ports[3]));
    ASSERT_TRUE(stalled.send("POST /api/graphql HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"));
    std::atomic<bool> done = false;
    // At two bytes a second, the 1000 announced bytes would take over eight minutes, so the
    // request is still incomplete when the signal arrives.
    std::thread trickle([&] {
        while (!done && stalled.send(" ")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    // Gives the server time to accept the connection and start reading before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    int status = child.wait_exit(std::chrono::seconds(10));
    done = true;
    trickle.join();
    EXPECT_EQ(status, 0) << child.err;
    // The clock is read after the join, so the time measured can include one 500 ms pause of the
    // trickling thread.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_NE(child.err.find("sorvel-server stopped"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace sorvel::server
