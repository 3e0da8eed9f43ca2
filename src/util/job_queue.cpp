/*
 * Jobs pass through one mutex-guarded deque, and an accepted post wakes both kinds of consumer:
 * the condition variable reaches threads blocked in take(), the eventfd counter reaches an owner
 * that polls. Closing sends the same two wake-ups, so neither kind sleeps through it.
 */
#include "util/job_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace sorvel {

JobQueue::JobQueue() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

JobQueue::~JobQueue() {
    if (m_fd >= 0) ::close(m_fd);
}

void JobQueue::signal() {
    if (m_fd < 0) return;
    std::uint64_t one = 1;
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

JobQueue::Posted JobQueue::post(Job job) {
    Posted posted;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return posted;
        m_jobs.push_back(std::move(job));
        posted.queued = true;
        // The new job is already counted: with two threads waiting, a second queued job still
        // gives true (2 <= 2) and a third gives false.
        posted.taker_waiting = m_jobs.size() <= m_waiting;
    }
    m_ready.notify_one();
    signal();
    return posted;
}

std::optional<JobQueue::Job> JobQueue::take() {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_ready.wait(lock, [this] { return m_closed || !m_jobs.empty(); });
    --m_waiting;
    if (m_jobs.empty()) return std::nullopt;
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

std::deque<JobQueue::Job> JobQueue::take_all() {
    // The counter is cleared before the jobs are taken. A post landing in between costs one empty
    // wake-up; in the opposite order its signal could be wiped while its job stayed queued.
    if (m_fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(m_fd, &count, sizeof count);
    }
    std::lock_guard lock(m_mutex);
    std::deque<Job> jobs;
    jobs.swap(m_jobs);
    return jobs;
}

void JobQueue::close(bool drop_queued) {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        if (drop_queued) dropped.swap(m_jobs);
    }
    m_ready.notify_all();
    signal();
    // `dropped` ends here, outside the lock: a job's captures may post again.
}

bool JobQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}  // namespace sorvel
