/*
 * Tells where a plugin was when the process died. The note functions leave the slot and a
 * ready-made context text in thread-local storage, and the check's name in a global. A fault's
 * handler runs on the thread that faulted, so it reads them without locks, asks
 * GuardedBuffer::describe_fault about the address and sends the text out with raw writes.
 * Formatting, allocation and stdio must stay out of that path, because the crash may have
 * interrupted any of them halfway.
 */
#include "crash_report.h"

#include "guarded_buffer.h"

#include <common/end_by_signal.h>
#include <process/child_process.h>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace torvu::host::validate {

namespace {

// What the handler reads: written before each call, read only by the
// crashing thread itself.
thread_local const char *t_slot = nullptr;
thread_local char t_context[512] = "";
// Shared by all threads, unlike the slot and the context, so a crash on a worker thread still
// names the running check.
const char *volatile g_check = nullptr;
bool g_protocol = true;

void write_out(const char *s, size_t n) {
#if defined(_WIN32)
    DWORD done;
    WriteFile(GetStdHandle(g_protocol ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), s,
              static_cast<DWORD>(n), &done, nullptr);
#else
    // write may take fewer bytes than asked, so the rest is sent again. An error ends the attempt,
    // since a handler has no one to pass it to.
    while (n) {
        const ssize_t w = write(g_protocol ? 1 : 2, s, n);
        if (w <= 0) return;
        s += w, n -= static_cast<size_t>(w);
    }
#endif
}
void write_str(const char *s) { write_out(s, std::strlen(s)); }

// " in <slot>, <context>", or the parts known.
void write_where() {
    const char *slot = t_slot;
    if (slot || t_context[0]) write_str(" in ");
    if (slot) write_str(slot);
    // The comma needs both parts: a slot alone gives " in S", a context alone " in C", and with
    // neither nothing is written.
    if (slot && t_context[0]) write_str(", ");
    write_str(t_context);
}

#if !defined(_WIN32)
// The names a handler may write: static strings, no formatting.
const char *known_signal(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV, segmentation fault";
    case SIGBUS: return "SIGBUS, bus error";
    case SIGFPE: return "SIGFPE, arithmetic exception";
    case SIGILL: return "SIGILL, illegal instruction";
    case SIGABRT: return "SIGABRT, abort";
    // SIGKILL cannot be caught, so this name serves signal_name, not the handler.
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
    }
}
#endif

// "exception 0x%08X" without the C library's formatting.
void hex_exception(uint32_t code, char (&buf)[24]) {
    // The prefix fills bytes 0 to 11, the digits 12 to 19 and the terminator byte 20. Digits go
    // from the top four bits down: for 0xC0000005, i = 0 shifts by 28 and picks C.
    std::memcpy(buf, "exception 0x", 12);
    for (int i = 0; i < 8; ++i) buf[12 + i] = "0123456789ABCDEF"[(code >> (28 - 4 * i)) & 15u];
    buf[20] = 0;
}

// `what` names the signal or exception; `stopped` is a stop from outside
// (SIGTERM), not the plugin's crash.
void report(const void *fault_addr, const char *what, bool stopped) {
    char where[256];
    // `where` holds text only when this is true; a null address skips the lookup.
    const bool overrun = fault_addr && GuardedBuffer::describe_fault(fault_addr, where, sizeof where);
    if (!g_protocol) {
        const char *check = g_check;
        write_str("\nzqhost: ");
        if (stopped) {
            write_str("stopped by ");
            write_str(what);
        } else {
            if (check) {
                write_str("FAIL ");
                write_str(check);
                write_str(": ");
            }
            write_str("the plugin crashed (");
            write_str(what);
            write_str(")");
        }
        write_where();
        write_str("\n");
        if (overrun) {
            write_str("zqhost: it wrote outside its block: ");
            write_str(where);
            write_str("\n");
        }
        return;
    }
    // The newline comes first because the plugin may have left an unfinished line, and the parent
    // reads line by line. `what` and `stopped` are left out: the parent names the signal or code
    // from the exit status.
    write_str("\n@zq crash");
    write_where();
    write_str("\n");
    if (overrun) {
        write_str("@zq overrun ");
        write_str(where);
        write_str("\n");
    }
}

#if defined(_WIN32)
LONG WINAPI on_exception(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    // For an access violation, element 1 is the address touched; element 0 only tells the kind of
    // access.
    const void *addr = r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2
                           ? reinterpret_cast<const void *>(r->ExceptionInformation[1])
                           : nullptr;
    char hex[24];
    const char *what = known_exception_name(r->ExceptionCode);
    if (!what) hex_exception(r->ExceptionCode, hex), what = hex;
    report(addr, what, false);
    // Ended here, not by the system, so that no debugger or dialog is started.
    TerminateProcess(GetCurrentProcess(), r->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#else
void on_signal(int sig, siginfo_t *info, void *) {
    // Only for these two is si_addr the memory touched; SIGFPE and SIGILL put the address of the
    // instruction there.
    const bool fault = sig == SIGSEGV || sig == SIGBUS;
    const char *what = known_signal(sig);
    report(fault && info ? info->si_addr : nullptr, what ? what : "a signal", sig == SIGTERM);
    end_by_signal(sig);
}
#endif

}  // namespace

void note_check(const char *name) {
    g_check = name;
    // Clears the calling thread's text only; other threads keep theirs until they note something
    // new.
    t_context[0] = 0;
}

void note_context(const char *what) {
    std::snprintf(t_context, sizeof t_context, "%s", what ? what : "");
}

void note_block(uint32_t frames, float rate, const std::string &setting) {
    std::snprintf(t_context, sizeof t_context, "a block of %u frames at %.0f Hz, %s", frames,
                  static_cast<double>(rate), setting.c_str());
}

void note_start(float rate, const std::string &setting) {
    std::snprintf(t_context, sizeof t_context, "starting a note at %.0f Hz, %s",
                  static_cast<double>(rate), setting.c_str());
}

void note_slot(const char *slot) { t_slot = slot; }

void install_crash_reporting(bool protocol) {
    // Set before the handlers go in, so that even the first crash goes to the right stream.
    g_protocol = protocol;
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_exception);
#else
    // A stack overflow leaves no room to run a handler on the normal stack. Static, because it is
    // used long after this function returns; sigaltstack sets it for the calling thread alone.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    // SA_RESETHAND puts the default action back on entry, so the same signal raised again ends the
    // process instead of entering the handler twice.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM}) sigaction(sig, &sa, nullptr);
#endif
}

std::string signal_name(int sig) {
#if defined(_WIN32)
    return "signal " + std::to_string(sig);
#else
    if (const char *known = known_signal(sig)) return known;
    const char *d = strsignal(sig);
    return "signal " + std::to_string(sig) + (d ? std::string(", ") + d : std::string());
#endif
}

std::string exception_name(uint32_t code) {
    if (const char *known = known_exception_name(code)) return known;
    char buf[24];
    hex_exception(code, buf);
    return buf;
}

}  // namespace torvu::host::validate
