#include "render_crash.h"

#include "cli_util.h"
#include "commands.h"

#include <common/end_by_signal.h>
#include <files/output_file.h>
#include <voices/plugin_call.h>

#include <process/child_process.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

namespace torvu::cli {
namespace {

#if !defined(_WIN32)
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
#endif

// "zqhost: error: the plugin ... crashed with ", made before the render:
// two buffers, so that naming the plugin never changes the one a handler
// may be reading.
constexpr size_t intro_size = 1536;
char intro_buffers[2][intro_size];
std::atomic<const char *> intro{nullptr};
std::atomic<int> next_intro{0};
double frame_rate = 48000.0;
// Set by the first thread that reports; the others wait for its _exit.
std::atomic<int> reporting{0};
static_assert(std::atomic<const char *>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void set_intro(const std::string &who) {
    const std::string text = "zqhost: error: " + who + " crashed with ";
    const int i = next_intro.fetch_add(1) & 1;
    const size_t n = std::min(text.size(), intro_size - 1);
    std::memcpy(intro_buffers[i], text.data(), n);
    intro_buffers[i][n] = '\0';
    intro.store(intro_buffers[i], std::memory_order_release);
}

// A line put together without allocating or formatting through stdio.
class Line {
public:
    void add(const char *s) {
        while (*s && n_ < sizeof buf_ - 1) buf_[n_++] = *s++;
    }
    void add(int64_t v) {
        char digits[24];
        int k = 0;
        uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        do digits[k++] = char('0' + u % 10);
        while ((u /= 10) && k < 24);
        if (v < 0) add("-");
        while (k > 0 && n_ < sizeof buf_ - 1) buf_[n_++] = digits[--k];
    }
    // Seconds to the millisecond, "12.345".
    void add_seconds(int64_t frame) {
        const int64_t ms = int64_t(double(frame) * 1000.0 / frame_rate + 0.5);
        add(ms / 1000);
        add(".");
        const int64_t rest = ms % 1000;
        if (rest < 100) add("0");
        if (rest < 10) add("0");
        add(rest);
    }
    void write_to(int fd) {
        buf_[n_++] = '\n';
        const char *p = buf_;
        size_t left = n_;
        while (left > 0) {
#if defined(_WIN32)
            const int w = ::_write(fd, p, unsigned(left));
#else
            const ssize_t w = ::write(fd, p, left);
#endif
            if (w <= 0) return;
            p += w;
            left -= size_t(w);
        }
    }

private:
    char buf_[3072];
    size_t n_ = 0;
};

#if defined(_WIN32)
// "EXCEPTION_ACCESS_VIOLATION (0xC0000005)", or the code alone.
class ExceptionText {
public:
    explicit ExceptionText(uint32_t code) {
        size_t n = 0;
        const auto put = [&](const char *s) {
            while (*s && n < sizeof text_ - 1) text_[n++] = *s++;
        };
        const char *name = host::known_exception_name(code);
        char hex[] = "0x00000000";
        for (int i = 0; i < 8; ++i) hex[2 + i] = "0123456789ABCDEF"[(code >> (28 - 4 * i)) & 15u];
        if (name) {
            put(name);
            put(" (");
            put(hex);
            put(")");
        } else {
            put("exception ");
            put(hex);
        }
        text_[n] = '\0';
    }
    const char *c_str() const { return text_; }

private:
    char text_[96];
};
#endif

const char *signal_text(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
#if defined(SIGBUS)
    case SIGBUS: return "SIGBUS (bus error)";
#endif
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "a fatal signal";
    }
}

// Reports the crash named `what` of the calling thread. Returns only for a
// crash outside the plugin's calls (its temporary files removed, its
// message written), which the caller ends as it would have ended.
void report_crash(const char *what) {
    // What this thread was asking of the plugin.
    const host::PluginCall &call = host::this_thread_plugin_call;
    const char *slot = call.slot.load(std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_acquire);
    if (reporting.exchange(1) != 0) {
        // Another thread crashed first and ends the process.
#if defined(_WIN32)
        for (;;) Sleep(INFINITE);
#else
        for (;;) ::pause();
#endif
    }
    host::remove_partial_files();
    if (!slot) {
        Line line;
        line.add("zqhost: internal error: ");
        line.add(what);
        line.add(" outside the plugin's calls; the temporary output files are removed");
        line.write_to(STDERR_FILENO);
        return;
    }
    const int64_t frame = call.frame.load(std::memory_order_relaxed);
    const uint32_t frames = call.frames.load(std::memory_order_relaxed);
    const int32_t voice = call.voice.load(std::memory_order_relaxed);
    const int32_t key = call.key.load(std::memory_order_relaxed);

    Line line;
    const char *who = intro.load(std::memory_order_acquire);
    line.add(who ? who : "zqhost: error: the plugin crashed with ");
    line.add(what);
    line.add(" in ");
    line.add(slot);
    if (voice >= 0) {
        line.add(" of voice ");
        line.add(int64_t(voice));
        if (key >= 0) {
            line.add(" (note ");
            line.add(int64_t(key));
            line.add(")");
        }
    }
    if (frame < 0) {
        line.add(", before the score's first block");
    } else {
        if (frames > 0) {
            line.add(", in the block of ");
            line.add(int64_t(frames));
            line.add(frames == 1 ? " frame from " : " frames from ");
        } else {
            line.add(", at ");
        }
        line.add_seconds(frame);
        line.add(" s (frame ");
        line.add(frame);
        line.add(") of the score");
    }
    line.write_to(STDERR_FILENO);
    Line after;
    after.add("zqhost: the render is abandoned: its temporary files are removed and no output file was "
              "made or replaced");
    after.write_to(STDERR_FILENO);
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), exit_crashed);
#endif
    ::_exit(exit_crashed);
}

#if defined(_WIN32)
// An exception no one handles: a fault of the plugin, or of zqhost's own,
// which then ends the process with the exception's code as the system
// would have (without a dialog or a debugger).
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS *e) {
    const uint32_t code = e->ExceptionRecord->ExceptionCode;
    report_crash(ExceptionText(code).c_str());
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort(): reported as the signal, then the exit status abort() gives.
extern "C" void on_abort(int sig) {
    report_crash(signal_text(sig));
    TerminateProcess(GetCurrentProcess(), 3);
}
#else
extern "C" void on_fatal_signal(int sig, siginfo_t *, void *) {
    report_crash(signal_text(sig));
    // Outside the plugin's calls: ends the process by the signal, as it
    // would have without us.
    host::end_by_signal(sig);
}
#endif

}  // namespace

void report_plugin_crashes(const std::string &library, float rate) {
    set_intro("the plugin library " + printable(library));
    if (rate > 0.0f) frame_rate = double(rate);
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
#else
    host::ensure_signal_stack();
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // One handler at a time on a thread, and no interrupt's cleanup
    // handler in the middle of it.
    for (int sig : fatal_signals) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&sa.sa_mask, sig);
    for (int sig : fatal_signals) ::sigaction(sig, &sa, nullptr);
#endif
}

void name_crashing_plugin(const std::string &library, const std::string &plugin_name) {
    set_intro("the plugin \"" + printable(plugin_name) + "\" (" + printable(library) + ")");
}

}  // namespace torvu::cli
