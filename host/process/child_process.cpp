#include "child_process.h"

#include <common/end_by_signal.h>
#include <common/command_line.h>
#include <common/wide_path.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace torvu::host {

namespace {
constexpr size_t kMaxLine = 1 << 20;
}

#if defined(_WIN32)

std::string current_executable() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    return wide_to_utf8(std::wstring(buf.data(), n < buf.size() ? n : 0));
}

// --- the child's job object ------------------------------------------------------
// The child runs in a job object that kills every process in it when its
// last handle closes: processes the child started end with it.
namespace {

HANDLE make_kill_on_close_job() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

void kill_job(HANDLE &job) {
    if (!job) return;
    TerminateJobObject(job, 1);
    CloseHandle(job);
    job = nullptr;
}

}  // namespace

struct ChildProcess::Impl {
    HANDLE process = nullptr, out = nullptr, in = nullptr, job = nullptr;
};

ChildProcess::ChildProcess(const std::vector<std::string> &argv, ChildInput input, const std::string &folder)
    : impl_(new Impl) {
    // UTF-16 at the API: the program and the folder in the long form, the
    // command line quoted in UTF-8 first (the quoting only looks at ASCII).
    std::wstring program, cwd, cmd;
    try {
        program = wide_path(argv.at(0));
        cwd = folder.empty() ? std::wstring() : wide_path(folder);
        cmd = utf8_to_wide(windows_command_line(argv));
    } catch (const WideTextError &e) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + e.what());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr, in_rd = INVALID_HANDLE_VALUE, in_wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 1 << 16)) throw std::runtime_error("cannot create a pipe");
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    if (input == ChildInput::pipe) {
        if (!CreatePipe(&in_rd, &in_wr, &sa, 1 << 16)) {
            CloseHandle(rd);
            CloseHandle(wr);
            throw std::runtime_error("cannot create a pipe");
        }
        SetHandleInformation(in_wr, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_rd;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    // Started suspended, so that it is in the job before it runs anything.
    // A start that fails for want of resources (the program never ran; seen
    // under wine on a busy machine as an internal error) is tried again a
    // few times; any other failure is final at once.
    BOOL ok = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
        if (attempt) Sleep(DWORD(100 * attempt));
        std::vector<wchar_t> attempt_line = line;  // CreateProcessW may write into it
        ok = CreateProcessW(program.c_str(), attempt_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                            cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (ok) break;
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR && error != ERROR_NO_SYSTEM_RESOURCES && error != ERROR_NOT_ENOUGH_MEMORY &&
            error != ERROR_OUTOFMEMORY && error != ERROR_COMMITMENT_LIMIT)
            break;
    }
    CloseHandle(wr);
    if (in_rd != INVALID_HANDLE_VALUE) CloseHandle(in_rd);
    if (!ok) {
        CloseHandle(rd);
        if (in_wr) CloseHandle(in_wr);
        throw std::runtime_error("cannot start " + argv[0] + " (Windows error " + std::to_string(error) + ")");
    }
    impl_->job = make_kill_on_close_job();
    if (impl_->job && !AssignProcessToJobObject(impl_->job, pi.hProcess)) kill_job(impl_->job);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->out = rd;
    impl_->in = in_wr;
}

long ChildProcess::pid() const { return static_cast<long>(GetProcessId(impl_->process)); }

bool ChildProcess::write_line(const std::string &line) {
    if (!impl_->in) return false;
    const std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
        DWORD put = 0;
        if (!WriteFile(impl_->in, l.data() + done, static_cast<DWORD>(l.size() - done), &put, nullptr) ||
            put == 0)
            return false;
        done += put;
    }
    return true;
}

void ChildProcess::close_input() {
    if (impl_->in) CloseHandle(impl_->in);
    impl_->in = nullptr;
}

ChildProcess::~ChildProcess() {
    close_input();
    if (impl_->process) {
        if (WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT)
            TerminateProcess(impl_->process, 1);
        CloseHandle(impl_->process);
    }
    kill_job(impl_->job);
    if (impl_->out) CloseHandle(impl_->out);
}

ChildProcess::Read ChildProcess::read_line(std::string &line, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, nl + 1);
            return Read::line;
        }
        // A line longer than any the protocol writes is a plugin's own
        // output: dropped, so that it cannot grow without bound.
        if (pending_.size() > kMaxLine) pending_.clear();
        if (eof_) {
            if (pending_.empty()) return Read::eof;
            line.swap(pending_);
            pending_.clear();
            return Read::line;
        }
        DWORD avail = 0;
        if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &avail, nullptr)) {
            eof_ = true;
            continue;
        }
        if (avail) {
            char buf[4096];
            DWORD got = 0;
            if (!ReadFile(impl_->out, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) ||
                got == 0)
                eof_ = true;
            else
                pending_.append(buf, got);
            continue;
        }
        // Once the child has ended, what it wrote is all in the pipe, which
        // a process it started may hold open: the end of what is there is
        // the end.
        if (ended_) {
            eof_ = true;
            continue;
        }
        if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) {
            ended_ = true;
            kill_job(impl_->job);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Read::timeout;
        Sleep(2);
    }
}

void ChildProcess::stop(double) {
    TerminateProcess(impl_->process, 1);
    kill_job(impl_->job);
}

ChildProcess::Exit ChildProcess::wait() {
    WaitForSingleObject(impl_->process, INFINITE);
    kill_job(impl_->job);
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    Exit e;
    e.code = code;
    return e;
}

#else

std::string current_executable() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        throw std::runtime_error("cannot find the path of this program");
    return std::string(buf, static_cast<size_t>(n));
}

// --- the child's process group -------------------------------------------------
// The child heads a group of its own, which every process it starts joins;
// the group is killed as a whole once the child has ended. The child is
// seen to end while it is still unreaped, so that its pid, which is the
// group's id, cannot be taken by another process before the group is
// killed.
namespace {

void spawn_in_own_group(posix_spawnattr_t &attr) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
}

bool has_ended(pid_t pid) {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == pid;
}

void kill_group(pid_t pgid) { kill(-pgid, SIGKILL); }

// The groups of the children alive now, for SIGINT, SIGTERM and SIGHUP:
// this process's own end by one of them kills the groups too. The handler
// is installed only where the signal's action is the default.
constexpr int kMaxGroups = 64;
std::atomic<pid_t> g_groups[kMaxGroups];

void on_ending_signal(int sig) {
    for (auto &g : g_groups)
        if (const pid_t p = g.load()) kill_group(p);
    end_by_signal(sig);
}

void watch_group(pid_t pgid) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
                old.sa_handler != SIG_DFL)
                continue;
            struct sigaction sa {};
            sa.sa_handler = on_ending_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    });
    for (auto &g : g_groups) {
        pid_t none = 0;
        if (g.compare_exchange_strong(none, pgid)) return;
    }
}

void unwatch_group(pid_t pgid) {
    for (auto &g : g_groups) {
        pid_t p = pgid;
        if (g.compare_exchange_strong(p, 0)) return;
    }
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int out = -1, in = -1;
    bool reaped = false;
    int status = 0;

    // Kills what is left of the group, then collects the child's status.
    void reap() {
        if (reaped) return;
        kill_group(pid);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        unwatch_group(pid);
        reaped = true;
    }
};

namespace {

// A pipe whose both ends are closed on exec, made so at once: a child
// started meanwhile on another thread inherits neither end (an inherited
// write end would keep a dead child's output from reaching end of file).
// The ends a child is to have are given to it by dup2, which clears the
// flag on the copy only.
void cloexec_pipe(int fds[2]) {
#if defined(__linux__)
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
#else
    if (pipe(fds) != 0) throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, ChildInput input, const std::string &folder)
    : impl_(new Impl) {
    int fds[2];
    cloexec_pipe(fds);
    int in_fds[2] = {-1, -1};
    if (input == ChildInput::pipe) {
        try {
            cloexec_pipe(in_fds);
        } catch (...) {
            close(fds[0]);
            close(fds[1]);
            throw;
        }
    }
    std::vector<std::string> copy = argv;
    std::vector<char *> args;
    for (auto &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    if (in_fds[0] >= 0) posix_spawn_file_actions_adddup2(&fa, in_fds[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    spawn_in_own_group(attr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (in_fds[0] >= 0) close(in_fds[0]);
    if (rc != 0) {
        close(fds[0]);
        if (in_fds[1] >= 0) close(in_fds[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    impl_->pid = pid;
    impl_->out = fds[0];
    impl_->in = in_fds[1];
    watch_group(pid);
}

long ChildProcess::pid() const { return static_cast<long>(impl_->pid); }

bool ChildProcess::write_line(const std::string &line) {
    if (impl_->in < 0) return false;
    const std::string l = line + "\n";
    // A child that ended makes the write fail with EPIPE and raises
    // SIGPIPE for this thread: blocked here, and taken back if it came, so
    // that it neither ends the parent nor reaches another thread.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    bool ok = true;
    size_t done = 0;
    while (done < l.size()) {
        const ssize_t w = ::write(impl_->in, l.data() + done, l.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (!ok && errno == EPIPE) {
        const timespec now{0, 0};
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildProcess::close_input() {
    if (impl_->in >= 0) close(impl_->in);
    impl_->in = -1;
}

ChildProcess::~ChildProcess() {
    close_input();
    if (impl_->pid > 0) impl_->reap();
    if (impl_->out >= 0) close(impl_->out);
}

ChildProcess::Read ChildProcess::read_line(std::string &line, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return Read::line;
        }
        // A line longer than any the protocol writes is a plugin's own
        // output: dropped, so that it cannot grow without bound.
        if (pending_.size() > kMaxLine) pending_.clear();
        if (eof_) {
            if (pending_.empty()) return Read::eof;
            line.swap(pending_);
            pending_.clear();
            return Read::line;
        }
        const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Once the child has ended, what it wrote is all in the pipe: read
        // what is there and no more (a process it started may hold the
        // pipe open).
        if (!ended_ && left <= 0) return Read::timeout;
        if (!ended_ && has_ended(impl_->pid)) {
            ended_ = true;
            kill_group(impl_->pid);
        }
        if (ended_ && left <= 0) {
            eof_ = true;
            continue;
        }
        pollfd p{impl_->out, POLLIN, 0};
        // Waits in short slices, looking for the child's end between them.
        const int ms = ended_ ? 0 : static_cast<int>(std::min(left, 0.05) * 1000.0) + 1;
        const int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (ended_) eof_ = true;
            continue;
        }
        char buf[4096];
        const ssize_t got = read(impl_->out, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) eof_ = true;
        else pending_.append(buf, static_cast<size_t>(got));
    }
}

void ChildProcess::stop(double grace) {
    if (impl_->pid <= 0 || impl_->reaped) return;
    // The child alone: its handler says what it was doing.
    kill(impl_->pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    while (std::chrono::steady_clock::now() < until && !has_ended(impl_->pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill_group(impl_->pid);
}

ChildProcess::Exit ChildProcess::wait() {
    impl_->reap();
    Exit e;
    if (WIFSIGNALED(impl_->status)) {
        e.signaled = true;
        e.code = static_cast<unsigned>(WTERMSIG(impl_->status));
    } else {
        e.code = static_cast<unsigned>(WEXITSTATUS(impl_->status));
    }
    return e;
}

#endif

const char *known_exception_name(uint32_t code) {
    switch (code) {
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC0000409u: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    default: return nullptr;
    }
}

std::string exit_name(const ChildProcess::Exit &e) {
#if defined(_WIN32)
    if (const char *known = known_exception_name(e.code)) return known;
    if (exit_is_crash(e)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "exception 0x%08X", e.code);
        return buf;
    }
    return "exit status " + std::to_string(e.code);
#else
    if (!e.signaled) return "exit status " + std::to_string(e.code);
    switch (static_cast<int>(e.code)) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    default: break;
    }
    return "signal " + std::to_string(e.code);
#endif
}

bool exit_is_crash(const ChildProcess::Exit &e) {
#if defined(_WIN32)
    return e.code >= 0xC0000000u || e.code == 0x80000003u;
#else
    return e.signaled;
#endif
}

}  // namespace torvu::host
