/*
 * Starts a program with its standard output on a pipe, and lets the parent read that output line
 * by line under a time limit, stop the program and collect its exit code. The class is written
 * twice, over Win32 handles and over POSIX calls. In both, the constructor keeps only the pipe's
 * read end, read_line gathers bytes in pending_ and cuts lines from them, and eof_ stays set once
 * the stream has ended. The destructor ends a child that is still running. On POSIX, stop, wait
 * and the destructor share the reaped flag, so a collected process is not signalled or waited for
 * again.
 */
#include "child_process.h"

#include <common/command_line.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace torvu::host::validate {

namespace {
// 1048576 bytes. The limit is tested only when pending_ holds no newline, so complete lines
// already buffered are not dropped by it.
constexpr size_t kMaxLine = 1 << 20;
}

#if defined(_WIN32)

std::string current_executable() {
    char buf[32768];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
}

struct ChildProcess::Impl {
    HANDLE process = nullptr, out = nullptr;
};

ChildProcess::ChildProcess(const std::vector<std::string> &argv) : impl_(new Impl) {
    const std::string cmd = windows_command_line(argv);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 1 << 16)) throw std::runtime_error("cannot create a pipe");
    // The pipe was created with inheritable handles so that the child can get the write end. The
    // read end belongs to the parent alone.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a non-const command line, so the text goes into a writable buffer with
    // its own terminator.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    const BOOL ok = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &si, &pi);
    // The parent must give up its write end, or the pipe would never report closed and read_line
    // would never reach eof.
    CloseHandle(wr);
    if (!ok) {
        CloseHandle(rd);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->out = rd;
}

ChildProcess::~ChildProcess() {
    if (impl_->process) {
        if (WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT)
            TerminateProcess(impl_->process, 1);
        CloseHandle(impl_->process);
    }
    if (impl_->out) CloseHandle(impl_->out);
}

ChildProcess::Read ChildProcess::read_line(std::string &line, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Buffered lines are served before the clock is looked at, so a line already received is
        // returned even when seconds is 0.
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
        // Text left without a newline at the end is still handed out as a line. The next call then
        // finds pending_ empty and returns eof.
        if (eof_) {
            if (pending_.empty()) return Read::eof;
            line.swap(pending_);
            pending_.clear();
            return Read::line;
        }
        DWORD avail = 0;
        // ReadFile on an empty pipe would block past the deadline, so the pipe is peeked first. A
        // failed peek is taken as the end of the stream.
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
        if (std::chrono::steady_clock::now() >= deadline) return Read::timeout;
        Sleep(2);
    }
}

// Ends the process at once with exit code 1; the grace period is not used here.
void ChildProcess::stop(double) { TerminateProcess(impl_->process, 1); }

ChildProcess::Exit ChildProcess::wait() {
    WaitForSingleObject(impl_->process, INFINITE);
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
    // readlink cuts a long path without an error and adds no terminator. A completely filled
    // buffer is therefore treated as a failure, and the string is built from the returned length.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        throw std::runtime_error("cannot find the path of this program");
    return std::string(buf, static_cast<size_t>(n));
}

struct ChildProcess::Impl {
    pid_t pid = -1;
    int out = -1;
    bool reaped = false;
    int status = 0;
};

ChildProcess::ChildProcess(const std::vector<std::string> &argv) : impl_(new Impl) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // posix_spawn wants non-const argument pointers. They point into this copy, which must stay
    // alive and unresized until the spawn returns.
    std::vector<std::string> copy = argv;
    std::vector<char *> args;
    for (auto &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads end of file from its input, writes its output to the pipe and keeps the
    // parent's error stream. The pipe's original descriptor is closed after the dup2, leaving
    // descriptor 1 as the write end.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    pid_t pid = -1;
    // args[0] is used as a path, with no search of PATH. The error comes back as the return value,
    // which is why strerror gets rc and not errno.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    impl_->pid = pid;
    impl_->out = fds[0];
}

ChildProcess::~ChildProcess() {
    if (impl_->pid > 0 && !impl_->reaped) {
        kill(impl_->pid, SIGKILL);
        waitpid(impl_->pid, &impl_->status, 0);
    }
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
        // Worked out afresh on each turn, so interrupted calls and partial lines do not extend the
        // time limit.
        const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Read::timeout;
        pollfd p{impl_->out, POLLIN, 0};
        // The added millisecond keeps a short remainder from becoming a zero timeout that spins:
        // 0.0004 s gives 1, not 0. Very long waits are capped so that the value fits an int.
        const int ms = left > 1e6 ? 1000000000 : static_cast<int>(left * 1000.0) + 1;
        const int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        char buf[4096];
        const ssize_t got = read(impl_->out, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) eof_ = true;
        else pending_.append(buf, static_cast<size_t>(got));
    }
}

// Asks with SIGTERM, looks every 5 ms whether the child has ended, and kills it once the grace
// period is over.
void ChildProcess::stop(double grace) {
    if (impl_->pid <= 0 || impl_->reaped) return;
    kill(impl_->pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(impl_->pid, &impl_->status, WNOHANG) == impl_->pid) {
            // The status is now stored and the pid may be reused by the system, so no later call
            // may signal or wait for it.
            impl_->reaped = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not collected here: reaped stays false, and wait or the destructor picks up the status.
    kill(impl_->pid, SIGKILL);
}

ChildProcess::Exit ChildProcess::wait() {
    if (!impl_->reaped) {
        while (waitpid(impl_->pid, &impl_->status, 0) < 0 && errno == EINTR) {
        }
        impl_->reaped = true;
    }
    Exit e;
    // code has two meanings, told apart by signaled: a child killed by SIGKILL gives signaled true
    // and 9, one that exits with 9 gives signaled unset and 9.
    if (WIFSIGNALED(impl_->status)) {
        e.signaled = true;
        e.code = static_cast<unsigned>(WTERMSIG(impl_->status));
    } else {
        e.code = static_cast<unsigned>(WEXITSTATUS(impl_->status));
    }
    return e;
}

#endif

}  // namespace torvu::host::validate
