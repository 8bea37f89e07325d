// The thread pool as the voice pool uses it: how many threads a batch of
// voice work is worth, batches that ask for fewer threads than the pool
// has, and batch after batch handed out as fast as a score dense with
// events hands them (every job run once, on no more threads than asked).
#include <gtest/gtest.h>

#include <voices/thread_pool.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using torvu::host::min_thread_work_ns;
using torvu::host::ThreadPool;
using torvu::host::threads_for_work;

TEST(ThreadsForWork, OneThreadUntilTheWorkPaysForTheMeeting) {
    const double w = min_thread_work_ns;
    const struct {
        double work_ns;
        uint32_t jobs, threads, expected;
    } cases[] = {
        {0.0, 16, 8, 1},                                    // nothing measured yet
        {1.99 * w, 16, 8, 1},                               // a short block: one thread
        {2.0 * w, 16, 8, 2},                                // enough for two
        {5.5 * w, 16, 8, 5},                                // one thread per share
        {1000.0 * w, 16, 8, 8},                             // at most the pool's threads
        {1000.0 * w, 3, 8, 3},                              // at most one a job
        {1000.0 * w, 1, 8, 1},
        {1000.0 * w, 0, 8, 1},
        {1000.0 * w, 16, 1, 1},
        {1000.0 * w, 16, 0, 1},
        {std::numeric_limits<double>::quiet_NaN(), 16, 8, 1},
        {std::numeric_limits<double>::infinity(), 16, 8, 8},
        {-5.0 * w, 16, 8, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(threads_for_work(c.work_ns, c.jobs, c.threads), c.expected)
            << c.work_ns << " ns in " << c.jobs << " jobs on " << c.threads << " threads";
}

// Records which threads ran which jobs of one batch.
struct Batch {
    std::vector<std::atomic<int>> runs;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0}, most_inside{0};
    explicit Batch(uint32_t count) : runs(count) {}

    static void job(void *context, uint32_t i) {
        auto &b = *static_cast<Batch *>(context);
        const int now = b.inside.fetch_add(1) + 1;
        int most = b.most_inside.load();
        while (now > most && !b.most_inside.compare_exchange_weak(most, now)) {
        }
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            b.threads.insert(std::this_thread::get_id());
        }
        // Long enough that the workers arrive while jobs are left.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        b.runs[i].fetch_add(1);
        b.inside.fetch_sub(1);
    }
};

TEST(ThreadPool, ABatchRunsOnNoMoreThreadsThanItAsksFor) {
    ThreadPool pool(6);
    EXPECT_EQ(pool.threads(), 6u);
    for (uint32_t asked : {1u, 2u, 3u, 6u, 9u}) {
        Batch b(24);
        pool.run_on(asked, 24, &Batch::job, &b);
        for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(b.runs[i].load(), 1) << "job " << i << ", " << asked << " asked";
        EXPECT_LE(b.threads.size(), std::min<size_t>(asked, 6)) << asked << " asked";
        EXPECT_LE(b.most_inside.load(), int(std::min<uint32_t>(asked, 6))) << asked << " asked";
        if (asked == 1) {
            EXPECT_EQ(b.threads.size(), 1u);
            EXPECT_EQ(b.threads.count(std::this_thread::get_id()), 1u) << "one thread is the caller's";
        }
    }
}

// Thousands of small batches, one after another, of varying sizes and
// thread counts: every job runs exactly once and run_on returns only when
// its batch is done (each batch checks what the last one left).
TEST(ThreadPool, BatchAfterBatchEveryJobRunsOnce) {
    ThreadPool pool(4);
    struct Counts {
        std::vector<int> done;  // written by the jobs, each its own entry
        static void job(void *context, uint32_t i) { ++static_cast<Counts *>(context)->done[i]; }
    } c;
    for (int batch = 0; batch < 3000; ++batch) {
        const uint32_t count = 1 + uint32_t(batch % 13);
        c.done.assign(count, 0);
        pool.run_on(1 + uint32_t(batch % 5), count, &Counts::job, &c);
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(c.done[i], 1) << "batch " << batch << ", job " << i;
    }
}

}  // namespace
