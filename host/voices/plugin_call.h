// The plugin call a thread is in, for a report written when the plugin
// crashes.
//
// The voice pool notes every slot it calls (the slot's name, the frame of
// the score where the block or event starts, the voice and its key) in a
// record of the calling thread, and clears the name when the slot returns.
// A handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT runs on the thread
// that crashed, so it reads that thread's own record: with the voices on
// several threads it names the call that crashed, not another thread's.
//
//   Thread     each thread has its own record; only that thread writes it,
//              and a signal handler on that thread may read it.
//   Real-time  noting a call is a few stores, no allocation, no system
//              call. ensure_signal_stack() is not: it maps memory once per
//              thread.
//   Ownership  the slot names are static strings; a record keeps the
//              pointer only.
//   Units      frames of the score (the first block starts at 0); -1 for
//              a call outside the score (the records made before the first
//              block); voice is the pool's record index, -1 for none.
#pragma once

#include <atomic>
#include <cstdint>

namespace torvu::host {

struct PluginCall {
    std::atomic<const char *> slot{nullptr};  // the slot the plugin runs, null between calls
    std::atomic<int64_t> frame{-1};           // where the block or event starts
    std::atomic<uint32_t> frames{0};          // the block's length (prepare_block, process_replace)
    std::atomic<int32_t> voice{-1};
    std::atomic<int32_t> key{-1};             // the voice's note
};
static_assert(std::atomic<const char *>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

#if defined(TORVU_NO_PLUGIN_CALL_RECORD)
// Built into a plugin of its own (the LV2 bridge), where a crash is the
// host's to report: no record is kept. A thread-local there would be
// allocated by the C runtime on a thread's first use, on the host's audio
// thread (glibc's dynamic TLS, mingw's emulated TLS).
inline void enter_plugin_call(const char *, int64_t, uint32_t = 0, int32_t = -1, int32_t = -1) noexcept {}
inline void leave_plugin_call() noexcept {}
#else
// The calling thread's record. Constant-initialised, so that reading it
// from a signal handler allocates nothing.
inline constinit thread_local PluginCall this_thread_plugin_call{};

// Notes the call about to be made on this thread; the name last, so that
// a handler that sees it sees the rest.
inline void enter_plugin_call(const char *slot, int64_t frame, uint32_t frames = 0, int32_t voice = -1,
                              int32_t key = -1) noexcept {
    PluginCall &c = this_thread_plugin_call;
    c.frame.store(frame, std::memory_order_relaxed);
    c.frames.store(frames, std::memory_order_relaxed);
    c.voice.store(voice, std::memory_order_relaxed);
    c.key.store(key, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_release);
    c.slot.store(slot, std::memory_order_relaxed);
}

// The plugin has returned.
inline void leave_plugin_call() noexcept {
    std::atomic_signal_fence(std::memory_order_release);
    this_thread_plugin_call.slot.store(nullptr, std::memory_order_relaxed);
}
#endif

// Notes a call for the life of a scope (also when it throws).
class PluginCallScope {
public:
    explicit PluginCallScope(const char *slot, int64_t frame = -1, uint32_t frames = 0, int32_t voice = -1,
                             int32_t key = -1) noexcept {
        enter_plugin_call(slot, frame, frames, voice, key);
    }
    ~PluginCallScope() { leave_plugin_call(); }
    PluginCallScope(const PluginCallScope &) = delete;
    PluginCallScope &operator=(const PluginCallScope &) = delete;
};

// Gives the calling thread a stack of its own for signal handlers, unless
// it has one, so that a handler installed with SA_ONSTACK also runs when a
// plugin has overflowed the thread's stack. The stack is released when the
// thread ends. Does nothing on Windows.
void ensure_signal_stack() noexcept;

}  // namespace torvu::host
