#include "crash_report.h"

#include "guarded_buffer.h"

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

thread_local char t_activity[512] = "starting";
bool g_protocol = true;

void write_out(const char *s, size_t n) {
#if defined(_WIN32)
    DWORD done;
    WriteFile(GetStdHandle(g_protocol ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), s,
              static_cast<DWORD>(n), &done, nullptr);
#else
    while (n) {
        const ssize_t w = write(g_protocol ? 1 : 2, s, n);
        if (w <= 0) return;
        s += w, n -= static_cast<size_t>(w);
    }
#endif
}
void write_line(const char *tag, const char *text) {
    write_out(tag, std::strlen(tag));
    write_out(text, std::strlen(text));
    write_out("\n", 1);
}

void report(const void *fault_addr) {
    char where[256];
    const bool overrun = fault_addr && GuardedBuffer::describe_fault(fault_addr, where, sizeof where);
    if (!g_protocol) {
        write_line("\nzqhost: the plugin crashed in ", t_activity);
        if (overrun) write_line("zqhost: it wrote outside its block: ", where);
        return;
    }
    write_line("\n@zq crash ", t_activity);
    if (overrun) write_line("@zq overrun ", where);
}

#if defined(_WIN32)
LONG WINAPI on_exception(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    const void *addr = r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2
                           ? reinterpret_cast<const void *>(r->ExceptionInformation[1])
                           : nullptr;
    report(addr);
    // Ended here, not by the system, so that no debugger or dialog is started.
    TerminateProcess(GetCurrentProcess(), r->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#else
void on_signal(int sig, siginfo_t *info, void *) {
    const bool fault = sig == SIGSEGV || sig == SIGBUS;
    report(fault && info ? info->si_addr : nullptr);
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

}  // namespace

void note_block(uint32_t frames, float rate, const std::string &setting) {
    std::snprintf(t_activity, sizeof t_activity, "a block of %u frames at %.0f Hz, %s", frames,
                  static_cast<double>(rate), setting.c_str());
}

void note_activity(const char *what) { std::snprintf(t_activity, sizeof t_activity, "%s", what); }

void install_crash_reporting(bool protocol) {
    g_protocol = protocol;
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_exception);
#else
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM}) sigaction(sig, &sa, nullptr);
#endif
}

std::string signal_name(int sig) {
#if defined(_WIN32)
    return "signal " + std::to_string(sig);
#else
    switch (sig) {
    case SIGSEGV: return "SIGSEGV, segmentation fault";
    case SIGBUS: return "SIGBUS, bus error";
    case SIGFPE: return "SIGFPE, arithmetic exception";
    case SIGILL: return "SIGILL, illegal instruction";
    case SIGABRT: return "SIGABRT, abort";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    default: break;
    }
    const char *d = strsignal(sig);
    return "signal " + std::to_string(sig) + (d ? std::string(", ") + d : std::string());
#endif
}

std::string exception_name(uint32_t code) {
    switch (code) {
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC0000409u: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    default: break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "exception 0x%08X", code);
    return buf;
}

}  // namespace torvu::host::validate
