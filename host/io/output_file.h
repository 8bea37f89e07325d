// Output files that appear whole or not at all, whatever the path names.
//
// An OutputFile is opened before any work is done, so that a path that
// cannot be written fails at once, and gives a descriptor to write to:
//   * a new path, or an existing regular file: a hidden temporary file in
//     the same folder, named ".NAME.zqhost-partial-PID-XXXXXX", renamed over
//     the path by finish(). A symbolic link is followed to the file it names,
//     which is replaced in its own folder (the link stays a link). A file
//     that is replaced keeps its permission bits; a new one gets 0666 less
//     the umask.
//   * an existing path that is not a regular file (a device such as
//     /dev/null, a FIFO): written directly, never renamed or removed.
//   * "-": standard output.
// Where the destination cannot seek (a FIFO, a pipe, standard output), the
// bytes go to an anonymous spool file first and are copied to it by
// finish(), so that formats whose header is written last still work.
//
// Until finish() succeeds, the temporary file is removed by abort(), by the
// destructor, and by SIGINT, SIGTERM and SIGHUP (the handler only unlinks,
// then lets the signal end the process as it would have). Temporary files
// left by a process that died otherwise (SIGKILL, a crash, a power cut) are
// not removed: opening an output in the same folder lists them in
// warnings().
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// An output that cannot be opened or written. The message names the path as
// the user gave it.
class OutputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Two paths of one run that name the same file (an input given as the
// output, or two outputs on one file).
class SameFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
public:
    enum class Kind {
        replace,          // temporary file renamed over the path
        direct,           // an existing device or FIFO, written in place
        standard_output,  // "-"
    };

    // Throws OutputFileError when the path cannot be written: a folder that
    // does not exist or is not writable, a path that is a folder, an
    // existing file without write permission, a loop of symbolic links.
    explicit OutputFile(std::string path);
    ~OutputFile();  // abort() unless finished
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Where to write now: opened for reading and writing; seekable() tells
    // whether the descriptor can seek (always true but for a direct
    // destination that cannot, which is spooled instead).
    int fd() const { return fd_; }
    Kind kind() const { return kind_; }
    const std::string &path() const { return shown_; }  // as given
    // The file the bytes end up in (symbolic links followed); "-" for
    // standard output.
    const std::string &target() const { return target_; }
    // The temporary file while one exists (kind replace), else empty.
    const std::string &temp_path() const { return temp_; }
    // Temporary files of earlier runs found in the destination's folder.
    const std::vector<std::string> &warnings() const { return warnings_; }

    // Writes all of `data` at the descriptor's position. Throws OutputFileError.
    void write(const void *data, size_t size);
    // Makes the output appear: renames the temporary file over the path, or
    // copies the spool to its destination. Throws OutputFileError, leaving
    // any existing file at the path as it was.
    void finish();
    // Removes the temporary file (nothing is removed for direct outputs).
    void abort() noexcept;
    // After finish(): removes the file that finish() put at the path, to
    // take back one file of a set whose other files failed. Never removes a
    // device, a FIFO or standard output.
    void withdraw() noexcept;
    bool finished() const { return finished_; }

private:
    void open_spool();
    void copy_spool_to(int out);

    std::string shown_, target_, temp_;
    Kind kind_ = Kind::replace;
    int fd_ = -1;
    int dest_fd_ = -1;  // direct or standard output when spooling, else -1
    bool finished_ = false;
    int slot_ = -1;     // in the signal cleanup table
    std::vector<std::string> warnings_;
};

// The temporary files of runs no longer alive in `folder` ("" for the
// current folder), as paths, sorted.
std::vector<std::string> stale_partial_files(const std::string &folder);

// Refuses (SameFileError) any output that is one of the inputs or another
// output, comparing device and inode (following symbolic links), not names.
// Inputs and outputs are (option, path) pairs such as ("--input", "a.wav");
// paths that do not exist cannot clash with an input; two outputs clash
// when they name the same existing regular file, the same new file, or both
// standard output. Devices and FIFOs never clash. Outputs "" are skipped.
void refuse_same_files(const std::vector<std::pair<std::string, std::string>> &inputs,
                       const std::vector<std::pair<std::string, std::string>> &outputs);

}  // namespace torvu::host
