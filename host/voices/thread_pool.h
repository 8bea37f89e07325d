// A fixed set of worker threads that run the voice jobs of one block
// (VoiceExecutor), for offline renders. The calling thread works too, so
// `threads` counts it: 1 (or 0) runs everything on the caller.
//
// A render dense with events hands the threads a batch every few tens of
// microseconds, so the threads meet cheaply: a worker that has finished
// watches for the next batch for a short while (yielding to other work on
// the machine) before it sleeps, and the caller likewise watches for the
// last job to end before it sleeps. A batch may ask for fewer threads than
// the pool has (run_on): the others let it pass. The workers start when a
// batch first asks for them, so a render whose batches are all too small
// to share starts none.
//
//   Thread     one thread drives the pool: run() must not be called from
//              two threads at once, nor from inside a job. The jobs of one
//              run() go to the workers and the caller in any order, several
//              at once; run() returns when every one has finished.
//   Real-time  no: with workers and more than one job, run() takes a mutex
//              and may wait on condition variables. With 1 thread or a
//              single job it calls the jobs directly, without locking.
//   Ownership  `job` and `context` are borrowed for the one run() call and
//              not kept after it. The destructor stops and joins the
//              workers; it must not run while run() does.
//   Units      threads, counting the caller.
#pragma once

#include "voice_pool.h"

#include <atomic>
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

    uint32_t threads() const override { return threads_; }
    void run(uint32_t count, void (*job)(void *context, uint32_t i), void *context) override;
    void run_on(uint32_t threads, uint32_t count, void (*job)(void *context, uint32_t i), void *context) override;

    // The hardware threads this machine offers
    // (std::thread::hardware_concurrency, at least 1).
    static uint32_t hardware_threads();

private:
    void work(uint64_t seen);
    void take_jobs(uint64_t generation);

    uint32_t threads_;
    std::vector<std::thread> workers_;  // started as batches ask for them
    std::mutex mutex_;
    std::condition_variable start_, done_;
    // The batch being run; guarded by mutex_.
    uint64_t generation_ = 0;
    void (*job_)(void *, uint32_t) = nullptr;
    void *context_ = nullptr;
    uint32_t count_ = 0, next_ = 0;
    uint32_t seats_ = 0;     // workers that may still join the batch
    uint32_t sleeping_ = 0;  // workers waiting on start_
    bool stop_ = false;
    // Read without the lock by threads that watch: the batch's generation
    // (written under the lock too) and its jobs finished.
    std::atomic<uint64_t> published_{0};
    std::atomic<uint32_t> finished_{0};
};

}  // namespace torvu::host
