// A fixed set of worker threads that run the voice jobs of one block
// (VoiceExecutor), for offline renders. The calling thread works too, so
// `threads` counts it: 1 (or 0) runs everything on the caller.
//
//   Thread     one thread drives the pool: run() must not be called from
//              two threads at once, nor from inside a job. The jobs of one
//              run() go to the workers and the caller in any order, several
//              at once; run() returns when every one has finished.
//   Real-time  no: with workers and more than one job, run() takes a mutex
//              and waits on condition variables. With 1 thread or a single
//              job it calls the jobs directly, without locking.
//   Ownership  `job` and `context` are borrowed for the one run() call and
//              not kept after it. The destructor stops and joins the
//              workers; it must not run while run() does.
//   Units      threads, counting the caller.
#pragma once

#include "voice_pool.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace torvu::host {

class ThreadPool : public VoiceExecutor {
public:
    explicit ThreadPool(uint32_t threads);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    uint32_t threads() const { return uint32_t(workers_.size()) + 1; }
    void run(uint32_t count, void (*job)(void *context, uint32_t i), void *context) override;

    // The hardware threads this machine offers
    // (std::thread::hardware_concurrency, at least 1).
    static uint32_t hardware_threads();

private:
    void work();
    void take_jobs(uint64_t generation);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    // The batch being run; guarded by mutex_.
    uint64_t generation_ = 0;
    void (*job_)(void *, uint32_t) = nullptr;
    void *context_ = nullptr;
    uint32_t count_ = 0, next_ = 0, finished_ = 0;
    bool stop_ = false;
};

}  // namespace torvu::host
