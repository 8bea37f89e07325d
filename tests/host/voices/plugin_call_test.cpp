// The record of the plugin call a thread is in, which a crash handler
// reads: set while a call runs, cleared after, each thread its own; and the
// signal stack that lets a handler run after a plugin overflowed the
// stack, on the calling thread and on the thread pool's workers.
#include <gtest/gtest.h>

#include <voices/plugin_call.h>
#include <voices/thread_pool.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace {

using torvu::host::PluginCallScope;
using torvu::host::this_thread_plugin_call;

TEST(PluginCall, ScopeNotesTheCallAndClearsItAfter) {
    EXPECT_EQ(this_thread_plugin_call.slot.load(), nullptr);
    {
        PluginCallScope call("process_replace", 11776, 256, 3, 64);
        EXPECT_STREQ(this_thread_plugin_call.slot.load(), "process_replace");
        EXPECT_EQ(this_thread_plugin_call.frame.load(), 11776);
        EXPECT_EQ(this_thread_plugin_call.frames.load(), 256u);
        EXPECT_EQ(this_thread_plugin_call.voice.load(), 3);
        EXPECT_EQ(this_thread_plugin_call.key.load(), 64);
    }
    EXPECT_EQ(this_thread_plugin_call.slot.load(), nullptr);
    // A call without a voice or a block says so.
    PluginCallScope call("set_param_value", 480);
    EXPECT_EQ(this_thread_plugin_call.voice.load(), -1);
    EXPECT_EQ(this_thread_plugin_call.key.load(), -1);
    EXPECT_EQ(this_thread_plugin_call.frames.load(), 0u);
}

TEST(PluginCall, EachThreadHasItsOwnRecord) {
    PluginCallScope here("note_on", 100, 0, 1, 60);
    std::string there_before, there_during;
    std::thread t([&] {
        const char *s = this_thread_plugin_call.slot.load();
        there_before = s ? s : "(none)";
        PluginCallScope call("prepare_block", 200, 64, 2, 67);
        there_during = this_thread_plugin_call.slot.load();
    });
    t.join();
    EXPECT_EQ(there_before, "(none)");
    EXPECT_EQ(there_during, "prepare_block");
    EXPECT_STREQ(this_thread_plugin_call.slot.load(), "note_on");
    EXPECT_EQ(this_thread_plugin_call.frame.load(), 100);
}

#if !defined(_WIN32)

bool has_signal_stack() {
    stack_t ss{};
    return ::sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) && ss.ss_size > 0;
}

TEST(SignalStack, IsMadeOnceForTheCallingThread) {
    std::thread t([] {
        // A new thread has none, unless a sanitizer's runtime gave it its
        // own; that one is kept.
        stack_t given{};
        ::sigaltstack(nullptr, &given);
        const bool runtime_gave_one = has_signal_stack();
        torvu::host::ensure_signal_stack();
        ASSERT_TRUE(has_signal_stack());
        stack_t first{}, second{};
        ::sigaltstack(nullptr, &first);
        torvu::host::ensure_signal_stack();
        ::sigaltstack(nullptr, &second);
        EXPECT_EQ(first.ss_sp, second.ss_sp);
        if (runtime_gave_one)
            EXPECT_EQ(first.ss_sp, given.ss_sp);
        else
            EXPECT_GE(first.ss_size, size_t(64 * 1024));
    });
    t.join();
}

// Two jobs that each wait until both have started cannot both run on the
// calling thread: one of them runs on the worker.
TEST(SignalStack, ThreadPoolWorkersHaveOne) {
    torvu::host::ThreadPool pool(2);
    struct Context {
        std::atomic<int> started{0};
        std::atomic<int> on_worker{0}, worker_with_stack{0};
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> timed_out{false};
    } c;
    pool.run(
        2,
        [](void *context, uint32_t) {
            auto &c = *static_cast<Context *>(context);
            c.started.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (c.started.load() < 2)
                if (std::chrono::steady_clock::now() > give_up) {
                    c.timed_out.store(true);
                    return;
                }
            if (std::this_thread::get_id() != c.caller) {
                c.on_worker.fetch_add(1);
                if (has_signal_stack()) c.worker_with_stack.fetch_add(1);
            }
        },
        &c);
    ASSERT_FALSE(c.timed_out.load());
    EXPECT_EQ(c.on_worker.load(), 1);
    EXPECT_EQ(c.worker_with_stack.load(), 1);
}

#endif

}  // namespace
