// Runs a program the way a shell would, without a shell: arguments go to it
// unchanged, its stdout and stderr are collected, and its exit status is
// returned (negative when it was killed by a signal, so a crash never passes
// for an exit status).
#pragma once

#include <common/command_line.h>
#include <common/wide_path.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace zqhost_test {

struct ProgramResult {
    int exit_code = -1000;
    std::string out, err;
    long max_rss_kb = -1;  // the program's peak resident memory (POSIX), -1 where unknown
};

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh folder for one test, removed by the destructor.
class ScratchDir {
public:
    ScratchDir() {
        // Programs may be run from several threads at once: each folder
        // gets a number of its own.
        static std::atomic<int> counter{0};
#if defined(_WIN32)
        const unsigned long pid = GetCurrentProcessId();
#else
        const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
        path_ = std::filesystem::temp_directory_path() /
                ("torvu_test_" + std::to_string(pid) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // Names of everything in the folder, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

inline ProgramResult run_program(const std::string &program, const std::vector<std::string> &args) {
    ScratchDir dir;
    const std::string out_path = dir.file("stdout"), err_path = dir.file("stderr");
    ProgramResult r;
#if defined(_WIN32)
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // UTF-16 at the API, as a shell gives a program its arguments.
    const std::wstring cmd = torvu::host::utf8_to_wide(torvu::host::windows_command_line(argv));
    const std::wstring wprogram = torvu::host::wide_path(program);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(torvu::host::wide_path(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileW(torvu::host::wide_path(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    // Under wine on a busy machine a start fails now and then for want of
    // resources (the program itself is never run then): tried again a few
    // times, with the error kept for the report.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt) Sleep(200 * attempt);
        std::vector<wchar_t> attempt_line = line;
        started = CreateProcessW(wprogram.c_str(), attempt_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi);
        if (!started) start_error = GetLastError();
    }
    if (started) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exit_code = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        r.err = "CreateProcess failed for " + program + " (error " + std::to_string(start_error) + ")";
    }
    CloseHandle(out);
    CloseHandle(err);
#else
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "posix_spawn failed for " + program;
        return r;
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exit_code = -WTERMSIG(status);
#endif
    r.out += read_file(out_path);
    r.err += read_file(err_path);
#if defined(_WIN32)
    // The C runtime writes text-mode output with CRLF line ends.
    for (std::string *s : {&r.out, &r.err}) {
        std::string t;
        for (size_t i = 0; i < s->size(); ++i)
            if (!((*s)[i] == '\r' && i + 1 < s->size() && (*s)[i + 1] == '\n')) t += (*s)[i];
        *s = t;
    }
#endif
    return r;
}

#if !defined(_WIN32)
// Starts `program` without waiting: stdin on /dev/null, stdout on `out_fd`
// (-1: /dev/null), stderr into the file `err_path` ("": /dev/null). The
// process id, or -1.
inline pid_t start_program(const std::string &program, const std::vector<std::string> &args, int out_fd = -1,
                           const std::string &err_path = "") {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The wait status of `pid`, once it has ended.
inline int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// "exit 2", "killed by Interrupt": a wait status for a message.
inline std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}
#endif

}  // namespace zqhost_test
