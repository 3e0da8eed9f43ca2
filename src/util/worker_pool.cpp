#include "util/worker_pool.h"
#include "util/thread_name.h"

namespace sorvel {

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] {
            name_this_thread("sorvel-worker");
            while (std::optional<JobQueue::Job> task = m_tasks.take()) (*task)();
        });
}

WorkerPool::~WorkerPool() {
    m_tasks.close(false);  // the tasks given so far still run
    for (auto& t : m_threads) t.join();
}

void WorkerPool::submit(std::function<void()> task) { m_tasks.post(std::move(task)); }

WorkerPool& worker_pool() {
    // Never destroyed: tasks may still run while the process exits.
    static WorkerPool* pool = new WorkerPool(4);
    return *pool;
}

WorkerPool& serial_worker() {
    static WorkerPool* worker = new WorkerPool(1);
    return *worker;
}

}  // namespace sorvel
