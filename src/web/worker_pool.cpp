/*
 * Runs submitted tasks on a fixed set of threads that share one mutex-guarded deque. Submit
 * appends a task and wakes one thread, and each thread takes tasks from the front and runs them
 * outside the lock. Shutdown sets the stop flag, empties the queue and joins every thread.
 */
#include "web/worker_pool.hpp"

namespace web::detail {

WorkerPool::WorkerPool(size_t threads) {
    // A request for zero threads still yields one worker.
    threads = threads == 0 ? 1 : threads;
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    Shutdown();
}

bool WorkerPool::Submit(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            return false;
        }
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::Shutdown() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Queued tasks are swapped out under the lock and destroyed with `dropped` only after the
        // lock is released.
        dropped.swap(queue_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            // The predicate covers spurious wakeups; once stopping is set, a worker leaves without
            // taking more tasks.
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace web::detail
