#pragma once
// A small pool of worker threads for blocking work (recognition, polishing)
// that must not hold up the main thread.
#include <functional>
#include <thread>
#include <vector>

#include "util/job_queue.h"

namespace sorvel {

class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);

private:
    JobQueue m_tasks;
    std::vector<std::thread> m_threads;
};

/// The process-wide pool (started on first use).
WorkerPool& worker_pool();
/// One worker thread that runs its tasks one at a time, in the order given.
WorkerPool& serial_worker();

}  // namespace sorvel
