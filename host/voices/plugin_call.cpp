#include "plugin_call.h"

#if !defined(_WIN32)
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace torvu::host {

#if !defined(_WIN32)
namespace {

// A handler's stack: 64 KiB above a guard page, so that a handler that
// overflowed it would fault rather than write over other memory.
constexpr size_t signal_stack_size = 64 * 1024;

struct SignalStack {
    void *map = nullptr;
    size_t size = 0;
    ~SignalStack() {
        if (!map) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(map, size);
    }
};
thread_local SignalStack this_thread_signal_stack;

}  // namespace

void ensure_signal_stack() noexcept {
    stack_t old{};
    if (::sigaltstack(nullptr, &old) != 0 || !(old.ss_flags & SS_DISABLE)) return;  // has one already
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const size_t page = page_size > 0 ? size_t(page_size) : 4096;
    const size_t size = page + signal_stack_size;
    void *map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    ::mprotect(map, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char *>(map) + page;
    ss.ss_size = signal_stack_size;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(map, size);
        return;
    }
    this_thread_signal_stack.map = map;
    this_thread_signal_stack.size = size;
}

#else

void ensure_signal_stack() noexcept {}

#endif

}  // namespace torvu::host
