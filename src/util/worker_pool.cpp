#include "util/worker_pool.h"
#include "util/thread_name.h"

namespace sorvel {

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] {
            name_this_thread("sorvel-worker");
            run();
        });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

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
