// Output files that appear whole or not at all, whatever the path names.
//
// An OutputFile is opened before any work is done, so that a path that
// cannot be written fails at once, and gives a descriptor to write to:
//   * a new path, or an existing regular file: a hidden temporary file in
//     the same folder, named ".NAME.zqhost-partial-PID-XXXXXX", renamed over
//     the path by finish(). A file that is replaced keeps its permission
//     bits; a new one gets 0666 less the umask.
//   * a symbolic link, by default: followed to the file it names, which is
//     replaced in its own folder (the link stays a link). With
//     OutputPolicy::inside, refused.
//   * an existing path that is not a regular file (a device such as
//     /dev/null, a FIFO): by default written directly, never renamed or
//     removed. With OutputPolicy::inside, refused.
//   * "-": standard output.
//   * a path that names a descriptor of this process (/dev/stdout,
//     /dev/fd/N, /proc/self/fd/N, or a link to one): that descriptor,
//     written where it is (a pipe, a terminal, or a file standard output
//     was redirected to, appended to and never replaced), as "-" is.
// Where the destination cannot seek (a FIFO, a pipe, standard output), the
// bytes go to an anonymous spool file first and are copied to it by
// finish(), so that formats whose header is written last still work.
//
// What the path names is decided on the descriptors the constructor opens
// (the folder, and the file itself without following a link), not by a
// look beforehand, and the temporary file is made and renamed in the folder
// that was opened: a link or a device that appears at the name, or a folder
// part that is swapped for a link, after a caller looked cannot lead the
// bytes elsewhere.
//
// Until finish() succeeds, the temporary file is removed by abort(), by the
// destructor, and by SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE (the
// handler only unlinks, then lets the signal end the process as it would
// have); a signal that was ignored, or had a handler, when the first output
// was opened is left as it was. Temporary files
// left by a process that died otherwise (SIGKILL, a crash, a power cut) are
// not removed: opening an output in the same folder lists them in
// warnings() (unless OutputPolicy::find_stale is off), and
// remove_stale_partials() removes those made for given names. A handler of
// a crash can remove its own with remove_partial_files().
//
// On Windows (output_file_windows.cpp) the same, with these meanings:
//   * the temporary file is moved over the path by MoveFileExW
//     (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) after it is
//     flushed; the folders it is made in are held open (not to be renamed)
//     until finish() or abort(). A read-only file is refused.
//   * a symbolic link is followed to the final path of the file it names;
//     one to a file that does not exist is refused.
//   * the devices are the reserved names (NUL, CON, CONIN$, CONOUT$, AUX,
//     PRN, COM1-COM9, LPT1-LPT9, in any case, with any extension, in any
//     folder) and "\\.\" paths: written in place, or refused ("... is a
//     device ...") when they cannot be opened for writing. CON is the
//     console's output. There are no named descriptors.
//   * the signals are the console's Ctrl-C, Ctrl-Break, close, logoff and
//     shutdown (SetConsoleCtrlHandler); the handler removes the temporary
//     files, calls the InterruptReport with SIGINT, SIGBREAK or SIGTERM, and
//     ends the process with STATUS_CONTROL_C_EXIT (0xC000013A).
//   * a process is alive while OpenProcess finds it not exited.
//   * fd() is a C runtime descriptor (binary mode) over the file's handle,
//     for _write, _lseeki64 and sf_open_fd.
//   * same files are found by volume serial number and file index; a new
//     file's name is compared without case.
//   * paths are UTF-8, turned into UTF-16 by common/wide_path.h, and may be
//     longer than 260 characters.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// An output that cannot be opened or written. The message names the path as
// the user gave it.
//   Thread     any; a value like std::runtime_error.
class OutputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Two paths of one run that name the same file (an input given as the
// output, or two outputs on one file).
//   Thread     any; a value like std::runtime_error.
class SameFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an OutputFile may do with what it finds at its path.
//   Thread     a value; copy it anywhere.
//   Units      `folder` is a path as the user gave it ("" is the current
//              folder); the output's path must be `folder` + "/" + a name
//              (or `folder` + name when `folder` ends in '/').
struct OutputPolicy {
    enum class Links {
        // Symbolic links are followed and their target is replaced in its
        // own folder; devices and FIFOs are written in place (render, the
        // manifest, reports).
        follow,
        // Nothing leaves `folder`: the name below it has no empty, "." or
        // ".." part, none of its folders may be a symbolic link, and the
        // file must be absent or a regular file (batch outputs).
        refuse,
    };
    Links links = Links::follow;
    std::string folder;  // with refuse
    // Whether opening lists the destination's folder for temporary files
    // of earlier runs (warnings()). A caller that opens many outputs in one
    // folder looks once itself (remove_stale_partials) and turns it off,
    // so that each open costs the same however many files the folder holds.
    bool find_stale = true;

    static OutputPolicy follow_links() { return {}; }
    static OutputPolicy inside(std::string folder) { return {Links::refuse, std::move(folder)}; }
};

// Called by the handler of SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE
// after it removed the temporary files and before the signal ends the
// process, with the signal's number: a command's last word on what was
// left undone (a batch prints how far it got). It runs in the signal handler, so it may only do what is
// async-signal-safe (write() prepared text, read lock-free atomics).
//   Thread     any; the latest report set is the one called (nullptr: none).
//              Installs the handlers if no output has yet.
using InterruptReport = void (*)(int sig);
void set_interrupt_report(InterruptReport report) noexcept;
// The report set, which is then unset: for a handler of its own that says
// it first (a batch, before it stops its workers) and then ends through
// the handler above, which finds none left to call.
//   Thread     any; async-signal-safe (one lock-free exchange).
InterruptReport take_interrupt_report() noexcept;

// One output, from the open to finish() or abort() (see above).
//   Thread     one thread at a time per object; objects on different paths
//              may be used on different threads at once (the signal
//              cleanup table is shared and lock-free).
//   Real-time  no: every call but the accessors may block on the file
//              system, and the constructor and finish() allocate.
//   Ownership  owns its descriptors and its temporary file; the file at
//              the path belongs to the caller once finish() returned.
//              Neither copied nor moved (the cleanup table holds the
//              temporary file's name).
class OutputFile {
public:
    enum class Kind {
        replace,          // temporary file renamed over the path
        direct,           // an existing device or FIFO, or a named descriptor, written in place
        standard_output,  // "-", or a path naming descriptor 1 (/dev/stdout)
    };

    // Throws OutputFileError when the path cannot be written: a folder that
    // does not exist or is not writable, a path that is a folder, an
    // existing file without write permission, a loop of symbolic links, a
    // named descriptor that is not open or is open for reading only;
    // with OutputPolicy::inside also a path outside the folder, a folder
    // part that is a link, and a link, device, FIFO, socket or folder at
    // the name. Opening a FIFO waits for its reader.
    explicit OutputFile(std::string path, const OutputPolicy &policy = {});
    ~OutputFile();  // abort() unless finished
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Where to write now: opened for reading and writing, and it can seek
    // (a direct destination that cannot is spooled instead).
    //   Ownership  the OutputFile's: not to be closed; valid until
    //              finish() or abort(), -1 after.
    int fd() const { return fd_; }
    Kind kind() const { return kind_; }
    const std::string &path() const { return shown_; }  // as given
    // The file the bytes end up in (symbolic links followed; the path
    // itself with OutputPolicy::inside); "-" for standard output.
    const std::string &target() const { return target_; }
    // The temporary file while one exists (kind replace), else empty.
    const std::string &temp_path() const { return temp_; }
    // Temporary files of earlier runs found in the destination's folder.
    const std::vector<std::string> &warnings() const { return warnings_; }

    // Writes all of `data` (`size` bytes) at the descriptor's position.
    // Throws OutputFileError.
    //   Ownership  reads `data` during the call only.
    void write(const void *data, size_t size);
    // Makes the output appear: renames the temporary file over the path, or
    // copies the spool to its destination. Throws OutputFileError, leaving
    // any existing file at the path as it was. Does nothing a second time.
    //   Real-time  no: syncs the file to the disk; copying a spool
    //              allocates 64 KiB and waits for the reader.
    void finish();
    // Removes the temporary file (nothing is removed for direct outputs).
    //   Real-time  allocates nothing; closes and unlinks.
    void abort() noexcept;
    // After finish(): removes the file that finish() put at the path (in
    // the folder that was opened), to take back one file of a set whose
    // other files failed. Never removes a device, a FIFO or standard output.
    //   Real-time  allocates nothing; unlinks.
    void withdraw() noexcept;
    bool finished() const { return finished_; }

private:
    struct Found;
    void open_standard_output();
    void open_following_links();
    void open_inside(const std::string &folder);
    void open_descriptor(int n);
    void open_in_place(const Found &found);
    void open_replacement(Found &found);
    void open_spool();
    void copy_spool_to(int out);

    std::string shown_, target_, temp_;
    std::string base_, temp_base_;  // names in dir_fd_ (kind replace)
    Kind kind_ = Kind::replace;
    int fd_ = -1;
    int dest_fd_ = -1;  // direct or standard output when spooling, else -1
    int dir_fd_ = -1;   // the destination's folder (kind replace), O_PATH
    bool finished_ = false;
    int slot_ = -1;     // in the signal cleanup table
    bool find_stale_ = true;  // OutputPolicy::find_stale
    std::vector<std::string> warnings_;
#if defined(_WIN32)
    // The W functions' paths of the file at the path and of the temporary
    // file (kind replace), and the folders held open until finish() or
    // abort() (dir_fd_ and temp_base_ are not used).
    std::wstring wide_target_, wide_temp_;
    std::vector<void *> held_;
#endif
};

// Removes the temporary file of every OutputFile of this process that is
// not finished, for a handler that is about to end the process (a crash):
// the files it would have become are left as they were. A temporary file
// being made on another thread meanwhile is waited for (at most a second)
// and removed too; from then on no output of the kind replace can be
// opened (OutputFileError).
//   Thread     any thread, alongside any other call; async-signal-safe
//              (it reads the lock-free cleanup table and calls unlink()
//              and nanosleep()).
//   Real-time  allocates nothing; unlinks.
//   Ownership  the OutputFile objects still hold their names; their
//              abort() or destructor then finds nothing left to remove.
void remove_partial_files() noexcept;

// The temporary files of runs no longer alive in `folder` ("" for the
// current folder), as paths, sorted.
//   Thread     any thread, alongside any other call.
//   Real-time  no: reads the folder.
//   Ownership  removes nothing; the paths are `folder` + "/" + a name.
std::vector<std::string> stale_partial_files(const std::string &folder);

// Removes the temporary files in `folder` ("" for the current one) that a
// process no longer alive made for one of `names` (file names in that
// folder, no '/'), and returns how many: what a run killed outright
// (SIGKILL, a power cut) left of its own outputs. Files of a live process,
// files made for other names, and anything but regular files are left.
// The folder is listed once, however many names there are.
//   Thread     any thread, alongside any other call.
//   Real-time  no: reads the folder.
size_t remove_stale_partials(const std::string &folder, const std::vector<std::string> &names);

// How many folder entries this process has read so far looking for
// temporary files of earlier runs (warnings(), stale_partial_files,
// remove_stale_partials): for tests and benchmarks that show what opening
// many outputs costs in a full folder.
//   Thread     any; a relaxed atomic counter.
uint64_t stale_scan_entries() noexcept;

// Removes the temporary files that process `pid` made for `path` (named as
// above, in the path's own folder) and returns how many: for a parent whose
// child died while it wrote `path`, before the child's PID can be taken
// again. Only regular files are removed.
//   Thread     any thread, alongside any other call.
//   Real-time  no: reads the folder.
size_t remove_partial_files(const std::string &path, long pid);
// The folder ("" for the current one, else ending in '/') and the start of
// the name of every temporary file that process `pid` makes for `path`
// (a random suffix of 6 characters follows), for a caller that must find
// them where it cannot allocate (a signal handler).
std::pair<std::string, std::string> partial_file_prefix(const std::string &path, long pid);

// Refuses (SameFileError) any output that is one of the inputs or another
// output, comparing device and inode (following symbolic links), not names.
// Inputs and outputs are (option, path) pairs such as ("--input", "a.wav");
// paths that do not exist cannot clash with an input; two outputs clash
// when they name the same existing regular file, the same new file, or both
// standard output. Devices and FIFOs never clash. Outputs "" are skipped.
// An output's file is the one OutputFile would replace (OutputPolicy's
// default: symbolic links followed).
//   Thread     any thread, alongside any other call.
//   Real-time  no: looks paths up in the file system.
//   Ownership  keeps nothing; opens nothing.
void refuse_same_files(const std::vector<std::pair<std::string, std::string>> &inputs,
                       const std::vector<std::pair<std::string, std::string>> &outputs);

}  // namespace torvu::host
