#pragma once
// A small pool of worker threads for blocking work (recognition, polishing)
// that must not hold up the main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);

private:
    void run();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

/// The process-wide pool (started on first use).
WorkerPool& worker_pool();
/// One worker thread that runs its tasks one at a time, in the order given.
WorkerPool& serial_worker();

}  // namespace sorvel
