// run() of both bridges allocates nothing and makes no system call: the
// C heap is replaced here by counting forwarders to glibc's own allocator,
// and run is called in a child process under a seccomp filter that lets
// nothing but exit through.
#include "lilv_host.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> heap_calls{0};
inline void count() {
    if (counting.load(std::memory_order_relaxed)) heap_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
    count();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void free(void *p) {
    if (p) count();
    __libc_free(p);
}
void *aligned_alloc(size_t al, size_t n) {
    count();
    return __libc_memalign(al, n);
}
void *memalign(size_t al, size_t n) {
    count();
    return __libc_memalign(al, n);
}
int posix_memalign(void **out, size_t al, size_t n) {
    count();
    void *p = __libc_memalign(al, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
// operator new and delete reach malloc and free above.

namespace {

using namespace lv2_test;

// A block sequence that exercises every path of run: notes, a chord, more
// notes than the pool holds (stealing and cut fades), bends, controllers,
// releases, control changes between runs, a 0-frame run.
void play_everything(Instance &inst, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        std::vector<MidiEvent> ev;
        for (int k = 0; k < 40; ++k) ev.push_back({k * 3, note_on(uint8_t(30 + k), uint8_t(20 + k))});
        ev.push_back({130, bend(10000)});
        inst.run_block(ev, 256);
        inst.control("release") = r % 2 ? 0.0f : 20.0f;
        inst.control("level") = -3.0f * float(r % 3);
        inst.control("safety_clip") = float(r % 2);
        ev.clear();
        for (int k = 0; k < 40; k += 2) ev.push_back({k, note_off(uint8_t(30 + k))});
        ev.push_back({100, {0xB0, 123, 0}});
        ev.push_back({200, {0xB0, 120, 0}});
        ev.push_back({255, note_on(60, 100)});
        inst.run_block(ev, 256);
        inst.run_block({{0, note_off(60)}}, 0);
        inst.run_block({}, 4096 + 100);  // longer than one sub-block
    }
}

class Realtime : public ::testing::TestWithParam<const char *> {};

TEST_P(Realtime, RunAllocatesNothing) {
    Instance inst(GetParam(), 48000.0);
    ASSERT_TRUE(inst.ok());
    // Only the runs are counted, the first one included; the test host's
    // own work between them is not.
    inst.around_run = [](bool inside) { counting = inside; };
    heap_calls = 0;
    play_everything(inst, 3);
    inst.around_run = nullptr;
    EXPECT_EQ(heap_calls.load(), 0);
}

// Runs `body` in a child process where every system call but exit kills
// the child with SIGSYS; returns the child's wait status.
template <class F>
int run_under_seccomp(F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(91);
        const int code = body();
        syscall(__NR_exit_group, code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_P(Realtime, RunMakesNoSystemCall) {
    Instance inst(GetParam(), 48000.0);
    ASSERT_TRUE(inst.ok());
    play_everything(inst, 1);
    // The buffers are filled before the filter goes on; in the child only
    // the bridge's run is called, over events of every kind.
    std::vector<MidiEvent> ev;
    for (int k = 0; k < 40; ++k) ev.push_back({k * 7, note_on(uint8_t(30 + k), 90)});
    for (int k = 0; k < 40; k += 3) ev.push_back({300 + k, note_off(uint8_t(30 + k))});
    ev.push_back({400, bend(3000)});
    ev.push_back({500, {0xB0, 123, 0}});
    ev.push_back({4999, note_on(64, 100)});
    inst.prepare(ev, 5000);
    LilvInstance *li = inst.lilv();
    const int status = run_under_seccomp([li] {
        for (int r = 0; r < 4; ++r) {
            lilv_instance_run(li, 5000);
            lilv_instance_run(li, 0);
            lilv_instance_run(li, 17);
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "run was stopped by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << " (SIGSYS " << SIGSYS << ": a system call)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Realtime, TheFilterStopsASystemCall) {
    // The same child with one system call in it is killed: the test above
    // can fail.
    const int status = run_under_seccomp([] { return int(getppid() > 0); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

TEST(Realtime, TheCounterSeesAnAllocation) {
    heap_calls = 0;
    counting = true;
    void *p = malloc(16);
    counting = false;
    free(p);
    EXPECT_EQ(heap_calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lv2, Realtime, ::testing::Values(osc_uri, template_uri),
                         [](const auto &info) { return std::string(info.index ? "template" : "osc"); });

}  // namespace
