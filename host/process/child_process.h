// A child process whose standard output is read line by line with a time
// limit: posix_spawn on POSIX, CreateProcess on Windows. Its standard error
// is the parent's; its standard input is empty, or a pipe the parent writes
// lines into (ChildInput::pipe).
//
// The child runs in a process group of its own (a job object on Windows),
// and everything in that group is killed when the child ends or is
// stopped: processes the child started (a plugin that forks, say) neither
// outlive it nor keep its output open. The child's end is seen when the
// child itself ends, not when its output is closed, which such a process
// may hold open for ever.
//
// Thread: one thread at a time per object; children on different threads
// may be started and read at once (no descriptor or handle of one child's
// pipes is inherited by another on POSIX). Real-time: no.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvu::host {

// The program this process runs (/proc/self/exe, GetModuleFileName).
std::string current_executable();

enum class ChildInput { empty, pipe };

class ChildProcess {
public:
    // Starts argv[0] with the arguments argv[1...]. Throws
    // std::runtime_error when it cannot be started.
    // `folder`: the working folder the child starts in (empty: this
    // process's own).
    explicit ChildProcess(const std::vector<std::string> &argv, ChildInput input = ChildInput::empty,
                          const std::string &folder = {});
    ~ChildProcess();  // kills the child if it still runs, and reaps it
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The child's process id (for names it makes with it).
    long pid() const;

    enum class Read { line, eof, timeout };
    // The next line of the child's output (without its newline), waiting at
    // most `seconds` for it. Lines over 1 MiB are dropped unread. `eof` once
    // the child has ended and what it wrote has been read.
    Read read_line(std::string &line, double seconds);

    // With ChildInput::pipe: writes `line` and a newline to the child's
    // standard input. False when the child no longer reads it (it ended);
    // the parent is not ended by SIGPIPE for it.
    bool write_line(const std::string &line);
    // With ChildInput::pipe: closes the child's standard input (it reads
    // end of file).
    void close_input();

    // Asks the child to stop (SIGTERM, whose handler reports what it was
    // doing or removes its temporary files); on Windows, and after `grace`
    // seconds elsewhere, kills it and its group.
    void stop(double grace);

    struct Exit {
        bool signaled = false;  // POSIX: killed by signal `code`
        unsigned code = 0;      // exit status, signal number or Windows exception code
    };
    // Waits for the child to end, then kills what is left of its group.
    Exit wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pending_;
    bool eof_ = false;
    bool ended_ = false;  // the child has ended; its output is read to the end of what is there
};

// How a child ended, in a word: the signal ("SIGSEGV"), on Windows the
// exception ("EXCEPTION_ACCESS_VIOLATION"), or "exit status N".
std::string exit_name(const ChildProcess::Exit &e);
// The name of a Windows exception code the plugins' crashes give
// ("EXCEPTION_ACCESS_VIOLATION"), or null; async-signal-safe (a table of
// static strings), for handlers too.
const char *known_exception_name(uint32_t code);
// Whether it ended by a crash: a signal on POSIX, an exception code
// (0xC0000000 and above) on Windows.
bool exit_is_crash(const ChildProcess::Exit &e);

}  // namespace torvu::host
