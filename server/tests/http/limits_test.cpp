// Transport limits over real loopback connections: body sizes whatever the
// framing, the time a request may take to arrive, and the listen queue.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"

namespace sorvel::server {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::TempDir;

class LimitsTest : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds read_limit = std::chrono::seconds(20)) {
        service.reset();
        ServiceConfig config;
        config.data_dir = dir.path;
        config.model_dir = "/nonexistent-model";  // the recogniser is not needed here
        config.request_read_limit = read_limit;
        service = testing::start_service(std::move(config));
    }
    void SetUp() override { start(); }

    TempDir dir;
    std::unique_ptr<Service> service;
};

// Sends `head` and then body bytes (framed as chunks when `chunked`) until the
// server answers or `most` bytes went out; returns the body bytes sent.
std::size_t send_until_answered(RawConnection& c, const std::string& head, bool chunked, std::size_t most) {
    if (!c.send(head)) return 0;
    const std::string block(64 * 1024, '\0');
    std::string frame = chunked ? "10000\r\n" + block + "\r\n" : block;
    std::size_t sent = 0, offset = 0;
    while (sent < most) {
        pollfd p{c.fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;  // answered or gone
        ssize_t n = ::send(c.fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        offset += static_cast<std::size_t>(n);
        if (offset == frame.size()) {
            offset = 0;
            sent += block.size();
        }
    }
    if (sent >= most) ::shutdown(c.fd, SHUT_WR);  // a body without framing ends here
    return sent;
}

TEST_F(LimitsTest, BodyLimitsHoldWhateverTheFraming) {
    struct Case {
        const char* name;
        int port;
        const char* path;
        std::size_t limit;
        const char* framing;  // header line(s) announcing the body
        bool chunked;
    };
    const Case cases[] = {
        {"chunked audio", service->asr_port(), "/transcribe", max_wav_bytes, "Transfer-Encoding: chunked\r\n", true},
        {"chunked text", service->polish_port(), "/enhance", max_json_bytes, "Transfer-Encoding: chunked\r\n", true},
        {"unframed text", service->polish_port(), "/enhance", max_json_bytes, "Connection: close\r\n", false},
        {"chunked graphql", service->api_port(), "/api/graphql", max_json_bytes, "Transfer-Encoding: chunked\r\n", true},
        {"announced audio", service->asr_port(), "/transcribe", max_wav_bytes, "Content-Length: 300000000\r\n", false},
    };
    // Far more than the socket buffers hold: a server reading it all would not answer before the end.
    const std::size_t beyond = 48u * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(c.port);
        std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                           (c.port == service->asr_port() ? "audio/wav" : "application/json") + "\r\n" + c.framing + "\r\n";
        std::size_t sent = send_until_answered(conn, head, c.chunked, c.limit + beyond);
        conn.read_until_closed(10s);
        EXPECT_EQ(conn.status(), 413) << conn.received.substr(0, 200);
        EXPECT_NE(conn.received.find("larger than"), std::string::npos) << conn.received.substr(0, 300);
        EXPECT_LT(sent, c.limit + beyond) << "the whole body was read before the answer";
    }
    // The ports still serve.
    httplib::Client client("127.0.0.1", service->polish_port());
    auto ok = client.Post("/enhance", R"({"lang":"en","text":"fine"})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST_F(LimitsTest, SlowClientsDoNotStarveAPort) {
    start(1500ms);
    // More trickling clients than the library's default pool has threads.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 12; ++i) slow.push_back(std::make_unique<RawConnection>(service->asr_port()));
    std::atomic<bool> done = false;
    std::atomic<int> closed = 0;
    std::thread trickle([&] {
        for (auto& c : slow) c->send("POST /transcribe HTTP/1.1\r\nHost: x\r\n");
        std::vector<bool> gone(slow.size(), false);
        for (int round = 0; round < 40 && !done; ++round) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (gone[i]) continue;
                char byte = 0;
                ssize_t peeked = ::recv(slow[i]->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                bool answered = peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                if (answered || !slow[i]->send("X", 100ms)) {
                    gone[i] = true;
                    ++closed;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    httplib::Client client("127.0.0.1", service->asr_port());
    client.set_read_timeout(3, 0);
    auto health = client.Get("/health");
    EXPECT_TRUE(health) << "the health page waited behind slow clients";
    // Each slow request is cut off once its time to arrive is over.
    for (int waited = 0; closed < static_cast<int>(slow.size()) && waited < 60; ++waited) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closed, static_cast<int>(slow.size()));
    done = true;
    trickle.join();
}

// The accept queue of a listening socket of this process on `port`, or -1.
int listen_queue_of(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) continue;
        tcp_info info{};
        socklen_t info_length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0) return -1;
        return static_cast<int>(info.tcpi_sacked);  // a listening socket reports its queue length here
    }
    return -1;
}

TEST_F(LimitsTest, ListenQueueIsTheSystemDefault) {
    int system_max = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_max;
    for (int port : {service->asr_port(), service->polish_port(), service->api_port()}) {
        EXPECT_EQ(listen_queue_of(port), std::min(system_max, SOMAXCONN)) << port;
        httplib::Client client("127.0.0.1", port);
        auto health = client.Get("/health");
        ASSERT_TRUE(health) << port;
    }
}

}  // namespace
}  // namespace sorvel::server
