// A child process whose standard output is read line by line with a time
// limit: posix_spawn on POSIX, CreateProcess on Windows. Its standard error
// is the parent's; its standard input is empty.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torvu::host::validate {

// The program this process runs (/proc/self/exe, GetModuleFileName).
std::string current_executable();

class ChildProcess {
public:
    // Starts argv[0] with the arguments argv[1...]. Throws
    // std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::vector<std::string> &argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    enum class Read { line, eof, timeout };
    // The next line of the child's output (without its newline), waiting at
    // most `seconds` for it. Lines over 1 MiB are dropped unread.
    Read read_line(std::string &line, double seconds);

    // Asks the child to stop (SIGTERM, whose handler reports what it was
    // doing); on Windows, and after `grace` seconds elsewhere, kills it.
    void stop(double grace);

    struct Exit {
        bool signaled = false;  // POSIX: killed by signal `code`
        unsigned code = 0;      // exit status, signal number or Windows exception code
    };
    // Waits for the child to end (its output at EOF).
    Exit wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pending_;
    bool eof_ = false;
};

}  // namespace torvu::host::validate
