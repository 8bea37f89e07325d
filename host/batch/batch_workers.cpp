#include "batch_workers.h"

#include <common/end_by_signal.h>
#include <common/wide_path.h>
#include <files/output_file.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

namespace torvu::host {

namespace {

// The workers running now, for the signal handler: a pid per slot, 0 when
// the slot has none. Lock-free atomics only, read by the handler.
constexpr int worker_slots = 1100;  // more than --jobs allows
std::atomic<long> worker_pids[worker_slots];
std::atomic<bool> slot_taken[worker_slots];
// The temporary files of the job each worker renders, as the folder and
// the start of their names, prepared for the handler: a worker that does
// not end on SIGTERM (its plugin blocks it, or spins where its handler
// cannot run) is killed, and its file removed by the handler.
struct JobFiles {
    std::atomic<bool> armed{false};
    char dir[4096];
    char prefix[256];
};
JobFiles job_files[worker_slots];
static_assert(std::atomic<long>::is_always_lock_free);

std::atomic<bool> interrupted{false};
// Set when the handler that was there before the guard (a host's own, such
// as an interpreter's that only notes the signal) took the signal and
// returned, so that the process goes on.
std::atomic<bool> handed_back{false};

#if defined(_WIN32)

// Removes the files of `f`: those in its folder whose names are its
// prefix and six characters more.
void remove_job_files(const JobFiles &f) {
    const std::string dir = f.dir[0] ? f.dir : "./";
    const size_t n = std::strlen(f.prefix);
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(wide_path(dir + f.prefix + "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = wide_to_utf8(found.cFileName);
        if (name.size() == n + 6 && name.compare(0, n, f.prefix) == 0 &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileW(wide_path(dir + name).c_str());
    } while (FindNextFileW(h, &found));
    FindClose(h);
}

// Ctrl-C, Ctrl-Break, a closed console, a logoff or a shutdown, which the
// system reports on a thread of its own: the command's last word, then
// every worker ended and its job's temporary file removed; then the
// handler registered before this one (the output files', see
// output_file.h) removes this process's own and ends it.
BOOL WINAPI stop_workers_and_end(DWORD event) {
    const int sig = console_event_signal(event);
    if (sig == 0) return FALSE;
    interrupted.store(true);
    if (const InterruptReport report = take_interrupt_report()) report(sig);
    HANDLE workers[worker_slots] = {};
    for (int i = 0; i < worker_slots; ++i)
        if (const long pid = worker_pids[i].load(); pid > 0) {
            // The pid is the worker's while its ChildProcess holds its
            // handle, which it does until the slot is cleared.
            workers[i] = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid));
            if (workers[i]) TerminateProcess(workers[i], STATUS_CONTROL_C_EXIT);
        }
    for (int i = 0; i < worker_slots; ++i) {
        if (!workers[i]) continue;
        WaitForSingleObject(workers[i], 2000);
        CloseHandle(workers[i]);
        if (job_files[i].armed.load()) remove_job_files(job_files[i]);
    }
    return FALSE;
}

#else

// The signals that end a batch, as they end every zqhost run that writes
// files (output_file.cpp): also SIGQUIT, and SIGPIPE when standard output
// is a pipe that was closed (writes to a worker's pipe hold SIGPIPE back).
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int stop_signal_count = int(sizeof stop_signals / sizeof stop_signals[0]);
struct sigaction earlier[stop_signal_count];
bool installed[stop_signal_count];

// Removes the files of `f` with raw system calls only.
void remove_job_files(const JobFiles &f) {
    const int dir = ::open(f.dir[0] ? f.dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const size_t n = std::strlen(f.prefix);
    alignas(8) char buf[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            struct entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto *e = reinterpret_cast<const entry *>(buf + at);
            if (std::strncmp(e->name, f.prefix, n) == 0 && std::strlen(e->name) == n + 6)
                ::unlinkat(dir, e->name, 0);
            at += e->reclen;
        }
    }
    ::close(dir);
}

// Whether `pid` has not ended yet; it is not reaped (that stays with the
// thread that owns it). An unknown pid (already reaped) counts as ended.
bool still_running(long pid) {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

extern "C" void stop_workers_and_end(int sig) {
    const int saved_errno = errno;
    interrupted.store(true);
    // The command's last word first (how far the batch got), prepared text
    // only, so that it shows at once; the workers may take a while to end.
    if (const InterruptReport report = take_interrupt_report()) report(sig);
    for (auto &p : worker_pids)
        if (const long pid = p.load(); pid > 0) ::kill(pid_t(pid), SIGTERM);
    // Each worker's own handler removes its temporary file and ends it.
    for (int round = 0; round < 200; ++round) {
        bool running = false;
        for (auto &p : worker_pids)
            if (const long pid = p.load(); pid > 0 && still_running(pid)) running = true;
        if (!running) break;
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < worker_slots; ++i) {
        const long pid = worker_pids[i].load();
        if (pid <= 0) continue;
        if (still_running(pid)) {
            ::kill(pid_t(pid), SIGKILL);
            siginfo_t info{};
            while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
        }
        if (job_files[i].armed.load()) remove_job_files(job_files[i]);
    }
    // End the way the signal would have ended the process, through the
    // handler that was there before (output files remove theirs).
    for (int i = 0; i < stop_signal_count; ++i) {
        if (stop_signals[i] != sig) continue;
        ::sigaction(sig, &earlier[i], nullptr);
        const auto &e = earlier[i];
        if (!(e.sa_flags & SA_SIGINFO) && e.sa_handler != SIG_DFL && e.sa_handler != SIG_IGN) {
            e.sa_handler(sig);
            handed_back.store(true);
            break;
        }
        end_by_signal(sig);
    }
    errno = saved_errno;
}

#endif

}  // namespace

bool batch_interrupted() { return interrupted.load(); }
bool batch_interrupt_returned() { return handed_back.load(); }

#if defined(_WIN32)
WorkerSignalGuard::WorkerSignalGuard() {
    // The output files' handler first (setting the report installs it), so
    // that this one, installed after it, runs before it.
    set_interrupt_report(take_interrupt_report());
    SetConsoleCtrlHandler(stop_workers_and_end, TRUE);
}
WorkerSignalGuard::~WorkerSignalGuard() { SetConsoleCtrlHandler(stop_workers_and_end, FALSE); }
#else
WorkerSignalGuard::WorkerSignalGuard() {
    interrupted.store(false);
    handed_back.store(false);
    for (int i = 0; i < stop_signal_count; ++i) {
        installed[i] = false;
        if (::sigaction(stop_signals[i], nullptr, &earlier[i]) != 0) continue;
        // A signal the user set to be ignored (nohup) stays ignored.
        if (!(earlier[i].sa_flags & SA_SIGINFO) && earlier[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa{};
        sa.sa_handler = stop_workers_and_end;
        sigemptyset(&sa.sa_mask);
        for (int other : stop_signals) sigaddset(&sa.sa_mask, other);
        installed[i] = ::sigaction(stop_signals[i], &sa, nullptr) == 0;
    }
}

WorkerSignalGuard::~WorkerSignalGuard() {
    for (int i = 0; i < stop_signal_count; ++i)
        if (installed[i]) ::sigaction(stop_signals[i], &earlier[i], nullptr);
}
#endif

BatchWorker::BatchWorker(std::vector<std::string> command, std::optional<double> timeout, size_t job_count,
                         std::string folder)
    : command_(std::move(command)), folder_(std::move(folder)), timeout_(timeout), job_count_(job_count) {
    for (int i = 0; i < worker_slots && slot_ < 0; ++i) {
        bool expected = false;
        if (slot_taken[i].compare_exchange_strong(expected, true)) slot_ = i;
    }
    if (slot_ < 0) throw BatchWorkerError("too many workers at once");
}

BatchWorker::~BatchWorker() {
    if (child_) {
        // Idle between jobs: it ends at the end of its input.
        child_->close_input();
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ChildProcess::Read r;
        do {
            const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            r = left > 0 ? child_->read_line(line, left) : ChildProcess::Read::timeout;
        } while (r == ChildProcess::Read::line);
        if (r == ChildProcess::Read::timeout) child_->stop(1.0);
        bury("");
    }
    slot_taken[slot_].store(false);
}

namespace {

using Clock = std::chrono::steady_clock;

// When a wait of `seconds` (or none, for ever) started now ends.
Clock::time_point deadline(std::optional<double> seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds ? *seconds : 1e9));
}

double seconds_until(Clock::time_point t) { return std::chrono::duration<double>(t - Clock::now()).count(); }

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

}  // namespace

void BatchWorker::start() {
    child_ = std::make_unique<ChildProcess>(command_, ChildInput::pipe, folder_);
    worker_pids[slot_].store(child_->pid());
    const auto until = deadline(timeout_);
    const std::string ready = "@zq ready ";
    for (;;) {
        std::string line;
        const double left = seconds_until(until);
        const ChildProcess::Read r = left > 0 ? child_->read_line(line, left) : ChildProcess::Read::timeout;
        if (r == ChildProcess::Read::line) {
            if (line.compare(0, ready.size(), ready) != 0) continue;
            const std::string count = line.substr(ready.size());
            if (count != std::to_string(job_count_)) {
                child_->stop(1.0);
                bury("");
                throw BatchWorkerError("a worker found " + count + " jobs where the batch has " +
                                       std::to_string(job_count_) + " (did the jobs file change?)");
            }
            return;
        }
        if (r == ChildProcess::Read::timeout) child_->stop(1.0);
        const ChildProcess::Exit e = bury("");
        if (r == ChildProcess::Read::timeout)
            throw BatchWorkerError("a worker was not ready within the job timeout (" + seconds_text(*timeout_) +
                                   " s)");
        throw BatchWorkerError("a worker ended (" + exit_name(e) + ") before it was ready");
    }
}

ChildProcess::Exit BatchWorker::bury(const std::string &path) {
    const long pid = child_->pid();
#if defined(_WIN32)
    // Ended; its pid stays its own while the handle is held (until the
    // reset below), for the console handler and the temporary files.
    const ChildProcess::Exit e = child_->wait();
    if (!path.empty()) remove_partial_files(path, pid);
    worker_pids[slot_].store(0);
#else
    // Ended, but not reaped yet: its pid cannot be another process's while
    // the signal handler may still look at it, nor while its temporary
    // files are looked for.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (!path.empty()) remove_partial_files(path, pid);
    worker_pids[slot_].store(0);
    const ChildProcess::Exit e = child_->wait();
#endif
    child_.reset();
    return e;
}

WorkerAnswer BatchWorker::render(size_t position, const std::string &path) {
    if (!child_) start();
    WorkerAnswer a;
    const auto [dir, prefix] = partial_file_prefix(path, child_->pid());
    JobFiles &files = job_files[slot_];
    files.armed.store(false);
    if (dir.size() < sizeof files.dir && prefix.size() < sizeof files.prefix) {
        std::memcpy(files.dir, dir.c_str(), dir.size() + 1);
        std::memcpy(files.prefix, prefix.c_str(), prefix.size() + 1);
        files.armed.store(true);
    }
    struct Disarm {
        JobFiles &f;
        ~Disarm() { f.armed.store(false); }
    } disarm{files};
    // A worker that ended meanwhile refuses the line: its end of file
    // follows.
    child_->write_line(std::to_string(position));
    const auto until = deadline(timeout_);
    const std::string done = "@zq done " + std::to_string(position) + " ";
    for (;;) {
        std::string line;
        const double left = seconds_until(until);
        const ChildProcess::Read r = left > 0 ? child_->read_line(line, left) : ChildProcess::Read::timeout;
        if (r == ChildProcess::Read::line) {
            if (line.compare(0, done.size(), done) == 0) {
                a.kind = WorkerAnswer::answered;
                a.line = line.substr(done.size());
                return a;
            }
            if (line.compare(0, 9, "@zq done ") == 0)
                throw BatchWorkerError("a worker answered for another job than the one it was given");
            if (line.compare(0, 10, "@zq crash ") == 0) a.slot = line.substr(10, 64);
            continue;  // not the protocol's
        }
        if (r == ChildProcess::Read::timeout) {
            child_->stop(1.0);
            a.kind = WorkerAnswer::timeout;
            a.exit = bury(path);
            return a;
        }
        a.exit = bury(path);
#if defined(_WIN32)
        // Ended by Ctrl-C or Ctrl-Break, or by the batch's console handler.
        const bool told_to_end = a.exit.code == unsigned(STATUS_CONTROL_C_EXIT);
#else
        const bool told_to_end = a.exit.signaled && (a.exit.code == unsigned(SIGINT) ||
                                                     a.exit.code == unsigned(SIGTERM) ||
                                                     a.exit.code == unsigned(SIGHUP));
#endif
        a.kind = told_to_end ? WorkerAnswer::interrupted : WorkerAnswer::crashed;
        return a;
    }
}

}  // namespace torvu::host
