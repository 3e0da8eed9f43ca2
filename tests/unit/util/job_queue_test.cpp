// The queue that hands jobs to an owner thread: answers come back, nothing
// waits forever once the owner is gone, and a pool's workers are counted.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "util/job_queue.h"

namespace sorvel {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(JobQueue, AnOwnerPollingTheDescriptorRunsCallsInOrder) {
    JobQueue queue;
    ASSERT_GE(queue.fd(), 0);
    EXPECT_FALSE(readable(queue.fd()));
    std::vector<int> order;
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        while (!stop) {
            pollfd p{queue.fd(), POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) continue;
            for (JobQueue::Job& job : queue.take_all()) job();
        }
    });
    std::optional<int> first = queue.call<int>([&] { order.push_back(1); return 10; });
    std::optional<std::string> second = queue.call<std::string>([&] { order.push_back(2); return std::string("two"); });
    queue.post([&] { stop = true; });
    owner.join();
    EXPECT_EQ(first, 10);
    EXPECT_EQ(second, "two");
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(readable(queue.fd()));
}

TEST(JobQueue, ClosingAnswersWaitingCallersInsteadOfLeavingThemBlocked) {
    JobQueue queue;
    // Nobody runs the queue: the call waits until the queue is closed with its job unrun.
    auto caller = std::async(std::launch::async, [&] { return queue.call<int>([] { return 1; }); });
    while (!readable(queue.fd())) std::this_thread::yield();
    queue.close(true);
    EXPECT_EQ(caller.get(), std::nullopt);
    EXPECT_TRUE(readable(queue.fd())) << "a polling owner must wake up to see the close";
    EXPECT_FALSE(queue.post([] {}).queued);
    EXPECT_EQ(queue.call<int>([] { return 2; }), std::nullopt);
}

TEST(JobQueue, WorkersFinishWhatWasPostedBeforeTheCloseAndAreCounted) {
    JobQueue queue;
    std::atomic<int> ran{0};
    EXPECT_FALSE(queue.post([&] { ++ran; }).taker_waiting) << "no worker yet";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread worker([&] {
        while (std::optional<JobQueue::Job> job = queue.take()) (*job)();
    });
    // The worker takes the first job, then blocks in the second until released.
    queue.post([&, released] { released.wait(); ++ran; });
    while (ran.load() < 1) std::this_thread::yield();
    EXPECT_FALSE(queue.post([&] { ++ran; }).taker_waiting) << "the only worker is busy";
    release.set_value();
    queue.close(false);
    worker.join();
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace sorvel
