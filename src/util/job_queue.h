#pragma once
// Jobs handed from any thread to the threads that own some resource (a
// display connection, a pool of workers). A worker waits in `take()`; an
// owner with descriptors of its own polls `fd()` beside them and runs what
// `take_all()` gives. `call()` runs a job on the owner and waits for its answer.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sorvel {

class JobQueue {
public:
    using Job = std::function<void()>;

    JobQueue();
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    /// Readable while jobs wait and once the queue is closed; -1 when the
    /// descriptor could not be made (then only `take()` can wait).
    int fd() const { return m_fd; }

    /// Queues `job`. `queued` is false once the queue is closed (the job is
    /// dropped); `taker_waiting` is true when a thread waiting in `take()`
    /// will pick it up.
    struct Posted {
        bool queued = false;
        bool taker_waiting = false;
    };
    Posted post(Job job);

    /// Runs `job` on the owner and answers its result; nothing when the queue
    /// closed before it ran.
    template <class R>
    std::optional<R> call(std::function<R()> job) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        std::future<R> answer = task->get_future();
        // The queue holds the only reference: a job dropped unrun breaks the promise.
        if (!post([task = std::move(task)] { (*task)(); }).queued) return std::nullopt;
        try {
            return answer.get();
        } catch (const std::future_error&) {  // dropped unrun when the queue closed
            return std::nullopt;
        }
    }

    /// The next job, waiting for one; nothing once the queue is closed and
    /// empty.
    std::optional<Job> take();
    /// Every job queued now, in order, and the descriptor quiet again.
    std::deque<Job> take_all();

    /// No more jobs are taken in. `drop_queued`: the ones still queued go
    /// unrun (a `call()` waiting on one answers nothing); otherwise `take()`
    /// still hands them out.
    void close(bool drop_queued);
    bool closed() const;

private:
    void signal();

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    std::size_t m_waiting = 0;
    bool m_closed = false;
    int m_fd = -1;
};

}  // namespace sorvel
