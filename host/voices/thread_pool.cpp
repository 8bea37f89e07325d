#include "thread_pool.h"

#include "plugin_call.h"

namespace torvu::host {

ThreadPool::ThreadPool(uint32_t threads) {
    for (uint32_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto &t : workers_) t.join();
}

uint32_t ThreadPool::hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : n;
}

// Takes jobs of the batch `generation` until none is left. Each job is
// handed out under the lock; a job takes far longer than the lock.
void ThreadPool::take_jobs(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (generation_ == generation && next_ < count_) {
        const uint32_t i = next_++;
        auto *job = job_;
        void *context = context_;
        lock.unlock();
        job(context, i);
        lock.lock();
        if (++finished_ == count_) done_.notify_all();
    }
}

void ThreadPool::work() {
    // A plugin that overflows this thread's stack can still be reported.
    ensure_signal_stack();
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        take_jobs(seen);
    }
}

void ThreadPool::run(uint32_t count, void (*job)(void *context, uint32_t i), void *context) {
    if (count == 0) return;
    if (workers_.empty() || count == 1) {
        for (uint32_t i = 0; i < count; ++i) job(context, i);
        return;
    }
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        context_ = context;
        count_ = count;
        next_ = 0;
        finished_ = 0;
        generation = ++generation_;
    }
    start_.notify_all();
    take_jobs(generation);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_ == count_; });
}

}  // namespace torvu::host
