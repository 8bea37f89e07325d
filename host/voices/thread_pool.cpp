#include "thread_pool.h"

#include "plugin_call.h"

#include <algorithm>
#include <chrono>
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace torvu::host {

namespace {

// How long a thread watches for what it waits for before it sleeps: about
// the time a render leaves between two batches (the mix and the writing
// of 4096 frames).
constexpr std::chrono::microseconds watch_time{400};

// Waits, for at most watch_time, until `done()`; whether it is.
template <class Done>
bool watch(Done done) {
    const auto until = std::chrono::steady_clock::now() + watch_time;
    for (uint32_t i = 1;; ++i) {
        if (done()) return true;
#if defined(__x86_64__) || defined(_M_X64)
        _mm_pause();
#endif
        if (i % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) return done();
            std::this_thread::yield();  // a busy machine runs its other work meanwhile
        }
    }
}

}  // namespace

ThreadPool::ThreadPool(uint32_t threads) : threads_(std::max<uint32_t>(threads, 1)) {
    workers_.reserve(threads_ - 1);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        published_.store(generation_ + 1, std::memory_order_release);  // watchers look in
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
        const uint32_t count = count_;
        lock.unlock();
        job(context, i);
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            // Under the lock, so that a caller about to sleep hears it.
            lock.lock();
            done_.notify_all();
            return;
        }
        lock.lock();
    }
}

// A worker, started after the batch `seen` was handed out.
void ThreadPool::work(uint64_t seen) {
    // A plugin that overflows this thread's stack can still be reported.
    ensure_signal_stack();
    for (;;) {
        watch([&] { return published_.load(std::memory_order_acquire) != seen; });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stop_ && generation_ == seen) {
                ++sleeping_;
                start_.wait(lock, [&] { return stop_ || generation_ != seen; });
                --sleeping_;
            }
            if (stop_) return;
            seen = generation_;
            if (seats_ == 0) continue;  // the batch has the threads it asked for
            --seats_;
        }
        take_jobs(seen);
    }
}

void ThreadPool::run(uint32_t count, void (*job)(void *context, uint32_t i), void *context) {
    run_on(threads(), count, job, context);
}

void ThreadPool::run_on(uint32_t threads, uint32_t count, void (*job)(void *context, uint32_t i), void *context) {
    if (count == 0) return;
    threads = std::min({threads, count, threads_});
    if (threads <= 1) {
        for (uint32_t i = 0; i < count; ++i) job(context, i);
        return;
    }
    // Only this thread writes generation_, so it reads it without the lock.
    while (workers_.size() + 1 < threads) workers_.emplace_back([this, g = generation_] { work(g); });
    uint64_t generation;
    uint32_t wake, sleeping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        context_ = context;
        count_ = count;
        next_ = 0;
        finished_.store(0, std::memory_order_relaxed);
        seats_ = threads - 1;
        generation = ++generation_;
        published_.store(generation, std::memory_order_release);
        sleeping = sleeping_;
        wake = std::min(seats_, sleeping);
    }
    // Those watching take their seats by themselves; sleepers are woken for
    // the seats that may be left.
    if (wake == sleeping && wake > 0)
        start_.notify_all();
    else
        for (uint32_t i = 0; i < wake; ++i) start_.notify_one();
    take_jobs(generation);
    if (watch([&] { return finished_.load(std::memory_order_acquire) == count; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == count; });
}

}  // namespace torvu::host
