// zqhost's CallWatch (validator.h): on Linux the program
// defines malloc, free and their kin, the lock, sleep and file calls, and
// forwards each to the C library, so that a plugin loaded into it calls
// these; a call is counted while the calling thread is watched. Not built
// into sanitizer builds, whose runtimes define the allocation functions
// themselves, nor on Windows.
#include <validate/validator.h>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TORVU_ALLOC_WATCH 1
#else
#define TORVU_ALLOC_WATCH 0
#endif

#if TORVU_ALLOC_WATCH
#include <atomic>
#include <cstdarg>
#include <string>
#include <cstddef>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>
#endif

#if TORVU_ALLOC_WATCH

namespace torvu::cli {
namespace {

// The order here is load-bearing: k_names and g_counts are indexed by it, and the allocation
// functions must stay ahead of f_mutex_lock, where find_real() starts. f_count stays last so that
// it gives the arrays their size.
enum Fn {
    f_malloc, f_calloc, f_realloc, f_free, f_aligned_alloc, f_posix_memalign, f_memalign,
    f_mutex_lock, f_mutex_trylock, f_cond_wait, f_cond_timedwait, f_sem_wait, f_nanosleep,
    f_clock_nanosleep, f_usleep, f_sleep, f_read, f_write, f_open, f_fopen, f_poll, f_select,
    f_count
};
// Each string is the symbol that dlsym looks up as well as the name shown in the report, so a
// string out of step with Fn would forward a call to the wrong function.
const char *const k_names[f_count] = {
    "malloc", "calloc", "realloc", "free", "aligned_alloc", "posix_memalign", "memalign",
    "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_cond_wait", "pthread_cond_timedwait",
    "sem_wait", "nanosleep", "clock_nanosleep", "usleep", "sleep", "read", "write", "open",
    "fopen", "poll", "select"};

// A depth rather than a flag, so nested watches on one thread work: after two starts and one stop
// it is 1 and calls are still counted.
thread_local int t_watching = 0;
// Shared by all threads, unlike the depth, so the totals of several watched threads add up in one
// place.
std::atomic<unsigned long> g_counts[f_count];

// Runs inside malloc and the lock functions, so it must not allocate or lock, or it would call
// itself. Relaxed order is enough because the totals order no other data.
inline void count(Fn f) {
    if (t_watching) g_counts[f].fetch_add(1, std::memory_order_relaxed);
}

// The C library's own functions, found once before main.
void *g_real[f_count];
__attribute__((constructor)) void find_real() {
    // The allocation functions are left out because they forward to the __libc_ entry points. An
    // allocation made while dlsym runs therefore needs no lookup of its own. RTLD_NEXT skips this
    // program's definitions, which would otherwise be found and call themselves.
    for (int i = f_mutex_lock; i < f_count; ++i) g_real[i] = dlsym(RTLD_NEXT, k_names[i]);
}
template <class F>
F real(Fn f) {
    // Covers a call made before find_real() has run, for example from another start-up function.
    if (!g_real[f]) g_real[f] = dlsym(RTLD_NEXT, k_names[f]);
    // F must be the exact signature of the C library's function, since the compiler cannot check
    // the cast.
    return reinterpret_cast<F>(g_real[f]);
}

// Gives, in enum order, text such as "malloc x2, free x1", or an empty string when nothing was
// counted. Building the text can allocate, so a thread should have stopped watching before it
// asks.
std::string counted() {
    std::string out;
    for (int i = 0; i < f_count; ++i)
        if (const unsigned long n = g_counts[i].load())
            out += (out.empty() ? "" : ", ") + std::string(k_names[i]) + " x" + std::to_string(n);
    return out;
}

// Clears the totals of every thread but leaves each thread's watch depth as it is.
void reset() {
    for (auto &c : g_counts) c.store(0);
}

// The first two functions change the depth of the thread that calls them, so a start and its stop
// belong on the same thread.
const torvu::host::CallWatch k_watch = {[] { ++t_watching; }, [] { --t_watching; }, reset, counted};

// Handed to the validator before main.
const struct Register {
    Register() { torvu::host::set_call_watch(&k_watch); }
} k_register;

}  // namespace
}  // namespace torvu::cli

using torvu::cli::count;
using torvu::cli::real;
namespace w = torvu::cli;

extern "C" {
// glibc's own names for its allocator. They differ from the names defined below, so forwarding to
// them cannot come back here.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    count(w::f_malloc);
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
    count(w::f_calloc);
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
    count(w::f_realloc);
    return __libc_realloc(p, n);
}
void free(void *p) {
    // Freeing null does no work, so it is not counted, though it is still forwarded.
    if (p) count(w::f_free);
    __libc_free(p);
}
void *aligned_alloc(size_t a, size_t n) {
    count(w::f_aligned_alloc);
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n) {
    count(w::f_memalign);
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
    count(w::f_posix_memalign);
    // Rejects an alignment that is too small or not a power of two: 24 & 23 is 16, so 24 fails,
    // while 16 & 15 is 0. The error is the return value, and *out is left untouched.
    if (a < sizeof(void *) || (a & (a - 1))) return 22;  // EINVAL
    void *p = __libc_memalign(a, n);
    // A null result for zero bytes is a success, and null is then stored in *out.
    if (!p && n) return 12;  // ENOMEM
    *out = p;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
    count(w::f_mutex_lock);
    return real<int (*)(pthread_mutex_t *)>(w::f_mutex_lock)(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m) {
    count(w::f_mutex_trylock);
    return real<int (*)(pthread_mutex_t *)>(w::f_mutex_trylock)(m);
}
int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    count(w::f_cond_wait);
    return real<int (*)(pthread_cond_t *, pthread_mutex_t *)>(w::f_cond_wait)(c, m);
}
int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t) {
    count(w::f_cond_timedwait);
    return real<int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *)>(
        w::f_cond_timedwait)(c, m, t);
}
int sem_wait(sem_t *s) {
    count(w::f_sem_wait);
    return real<int (*)(sem_t *)>(w::f_sem_wait)(s);
}
int nanosleep(const struct timespec *a, struct timespec *b) {
    count(w::f_nanosleep);
    return real<int (*)(const struct timespec *, struct timespec *)>(w::f_nanosleep)(a, b);
}
int clock_nanosleep(clockid_t c, int f, const struct timespec *a, struct timespec *b) {
    count(w::f_clock_nanosleep);
    return real<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>(
        w::f_clock_nanosleep)(c, f, a, b);
}
int usleep(useconds_t u) {
    count(w::f_usleep);
    return real<int (*)(useconds_t)>(w::f_usleep)(u);
}
unsigned sleep(unsigned s) {
    count(w::f_sleep);
    return real<unsigned (*)(unsigned)>(w::f_sleep)(s);
}
ssize_t read(int fd, void *b, size_t n) {
    count(w::f_read);
    return real<ssize_t (*)(int, void *, size_t)>(w::f_read)(fd, b, n);
}
ssize_t write(int fd, const void *b, size_t n) {
    count(w::f_write);
    return real<ssize_t (*)(int, const void *, size_t)>(w::f_write)(fd, b, n);
}
int open(const char *path, int flags, ...) {
    count(w::f_open);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return real<int (*)(const char *, int, ...)>(w::f_open)(path, flags, mode);
}
FILE *fopen(const char *path, const char *mode) {
    count(w::f_fopen);
    return real<FILE *(*)(const char *, const char *)>(w::f_fopen)(path, mode);
}
int poll(struct pollfd *p, nfds_t n, int t) {
    count(w::f_poll);
    return real<int (*)(struct pollfd *, nfds_t, int)>(w::f_poll)(p, n, t);
}
int select(int n, fd_set *r, fd_set *wr, fd_set *e, struct timeval *t) {
    count(w::f_select);
    return real<int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *)>(w::f_select)(n, r, wr, e, t);
}
}  // extern "C"

#endif
