#include "output_file.h"
#include "same_files.h"

#include <common/end_by_signal.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <time.h>
#include <tuple>
#include <unistd.h>

namespace torvu::host {

void remove_partial_files() noexcept;

namespace {

constexpr const char *partial_tag = ".zqhost-partial-";

std::string errno_text(int e) { return std::strerror(e); }

// Temporary files to remove when the process is told to end. The handler
// only reads slots marked armed and calls unlink(), which is
// async-signal-safe; the atomics are lock-free.
//
// A slot the handler takes is marked removing and never reused, so that
// another thread cannot write a new name into it while the handler reads
// it. Other threads keep running while the handler works, until the
// process is gone, so a temporary file is made (and its name armed) only
// as one step that the handler waits for: a thread counts itself in
// `creating`, then makes the file unless `ending` is set; the handler sets
// `ending`, then waits for `creating` to fall to 0 before it removes what
// is armed. One of the two always sees the other, and a file made is
// always armed before the handler looks. The thread holds the signals
// back meanwhile, so that the handler never waits for the thread it runs
// on.
constexpr int cleanup_slots = 256;
enum SlotState : int { slot_free, slot_filling, slot_armed, slot_removing };
struct CleanupSlot {
    std::atomic<int> state{slot_free};
    pid_t owner = 0;  // a forked child leaves its parent's files alone
    char path[PATH_MAX];
};
CleanupSlot cleanup_table[cleanup_slots];
std::atomic<bool> ending{false};
std::atomic<int> creating{0};
// Ctrl-C, kill, a closed terminal, Ctrl-\ (quit), and a reader of standard
// output that went away (zqhost ... -o - | head -c 100).
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// While one temporary file is made and armed (see above).
class Creating {
public:
    Creating() {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : cleanup_signals) sigaddset(&held, sig);
        ::pthread_sigmask(SIG_BLOCK, &held, &before_);
        creating.fetch_add(1);
        allowed_ = !ending.load();
        if (!allowed_) creating.fetch_sub(1);
    }
    ~Creating() {
        if (allowed_) creating.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    Creating(const Creating &) = delete;
    Creating &operator=(const Creating &) = delete;
    // False once a handler has begun to remove the files: the process is ending.
    bool allowed() const { return allowed_; }

private:
    sigset_t before_;
    bool allowed_ = false;
};

std::atomic<InterruptReport> interrupt_report{nullptr};
static_assert(std::atomic<InterruptReport>::is_always_lock_free);

extern "C" void remove_partials_and_end(int sig) {
    const int saved_errno = errno;
    remove_partial_files();
    if (const InterruptReport report = take_interrupt_report()) report(sig);
    // End the way the signal would have ended the process.
    end_by_signal(sig);
    errno = saved_errno;
}

void install_cleanup_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : cleanup_signals) {
            struct sigaction old{};
            if (::sigaction(sig, nullptr, &old) != 0) continue;
            // A signal the user set to be ignored (nohup) stays ignored, and
            // a handler someone else installed stays theirs.
            if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
            struct sigaction sa{};
            sa.sa_handler = remove_partials_and_end;
            sigemptyset(&sa.sa_mask);
            for (int other : cleanup_signals) sigaddset(&sa.sa_mask, other);
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

}  // namespace

void set_interrupt_report(InterruptReport report) noexcept {
    install_cleanup_handlers();
    interrupt_report.store(report, std::memory_order_release);
}

InterruptReport take_interrupt_report() noexcept {
    return interrupt_report.exchange(nullptr, std::memory_order_acq_rel);
}

namespace {

// Returns the slot, or -1 when the table is full or the path too long (the
// file is then only removed by abort() and the destructor).
int arm_cleanup(const std::string &path) {
    install_cleanup_handlers();
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
        int expected = slot_free;
        if (!cleanup_table[i].state.compare_exchange_strong(expected, slot_filling)) continue;
        cleanup_table[i].owner = ::getpid();
        std::memcpy(cleanup_table[i].path, path.c_str(), path.size() + 1);
        cleanup_table[i].state.store(slot_armed);
        return i;
    }
    return -1;
}

// A slot the handler is removing stays so (the process is ending).
void disarm_cleanup(int slot) {
    if (slot < 0) return;
    int expected = slot_armed;
    cleanup_table[slot].state.compare_exchange_strong(expected, slot_free);
}

// "dir/" and "name" of a path; dir is "" for a bare name.
std::pair<std::string, std::string> split_path(const std::string &p) {
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return {"", p};
    return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

// "N" as a descriptor number, or -1.
int descriptor_number(const std::string &text) {
    if (text.empty() || text.size() > 9) return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The descriptor of this process that a path names: /dev/stdin, /dev/stdout
// and /dev/stderr, /dev/fd/N, and /proc/self/fd/N (also as thread-self, as
// this process's id, or as one of its threads), or -1. Such a path is a
// link that the kernel resolves to what the descriptor has open: a pipe
// has no name to follow, and a file has one that would be replaced from
// its start rather than written where the descriptor is.
int named_descriptor(const std::string &p) {
    if (p == "/dev/stdin") return 0;
    if (p == "/dev/stdout") return 1;
    if (p == "/dev/stderr") return 2;
    const auto [dir, base] = split_path(p);
    const int n = descriptor_number(base);
    if (n < 0) return -1;
    if (dir == "/dev/fd/" || dir == "/proc/self/fd/" || dir == "/proc/thread-self/fd/") return n;
    const std::string own = "/proc/" + std::to_string(long(::getpid())) + "/";
    if (dir == own + "fd/") return n;
    // /proc/PID/task/TID/fd/
    if (dir.compare(0, own.size(), own) == 0 && dir.compare(own.size(), 5, "task/") == 0) {
        const std::string rest = dir.substr(own.size() + 5);  // "TID/fd/"
        const auto slash = rest.find('/');
        if (slash != std::string::npos && descriptor_number(rest.substr(0, slash)) >= 0 &&
            rest.substr(slash) == "/fd/")
            return n;
    }
    return -1;
}

// What an output's path leads to: the path that is not a symbolic link
// (which may not exist), after following links, or a descriptor of this
// process named on the way.
struct Destination {
    std::string path;
    int descriptor = -1;
};

// Follows symbolic links until a path that is not one, or that names a
// descriptor: the file an output replaces, for the constructor and for
// refuse_same_files alike.
Destination final_target(const std::string &shown) {
    std::string p = shown;
    for (int depth = 0; depth < 40; ++depth) {
        if (const int n = named_descriptor(p); n >= 0) return {p, n};
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {p, -1};
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n <= 0 || size_t(n) >= buf.size())
            throw OutputFileError("cannot write " + shown + ": cannot read the symbolic link " + p);
        const std::string to(buf.data(), size_t(n));
        p = to.front() == '/' ? to : split_path(p).first + to;
    }
    throw OutputFileError("cannot write " + shown + ": too many levels of symbolic links");
}

std::string folder_shown(const std::string &dir) { return dir.empty() ? std::string(".") : dir; }

// The folder's name as a path for opendir() and stat().
std::string folder_path(const std::string &dir) {
    if (dir.empty()) return ".";
    return dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
}

// Why the folder `dir` (as split_path gives it) could not be opened with
// error `e`.
std::string folder_problem(const std::string &dir, int e) {
    struct stat ds{};
    if (::stat(folder_path(dir).c_str(), &ds) != 0) {
        e = errno;
        return "the folder " + folder_shown(dir) + (e == ENOENT ? " does not exist" : ": " + errno_text(e));
    }
    if (!S_ISDIR(ds.st_mode)) return folder_shown(dir) + " is not a folder";
    return "the folder " + folder_shown(dir) + ": " + errno_text(e);
}

// A descriptor that names a folder or file without opening it for reading
// or writing (nothing happens to a device or a FIFO), or -1 with errno.
int open_path(int at, const char *name, int flags) {
    int fd;
    do fd = ::openat(at, name, O_PATH | O_CLOEXEC | flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The parts of a name relative to a folder: none empty, ".", or "..".
bool split_inside(const std::string &name, std::vector<std::string> &parts) {
    if (name.empty() || name.front() == '/') return false;
    size_t at = 0;
    for (;;) {
        const size_t slash = name.find('/', at);
        parts.push_back(name.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        const std::string &part = parts.back();
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

bool process_alive(long pid) {
    if (pid <= 0 || pid > long(INT_MAX)) return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                            (uint64_t(::getpid()) << 32) ^ uint64_t(uintptr_t(&rng))};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(6, 'x');
    for (auto &c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

void write_all(int fd, const void *data, size_t size, const std::string &shown) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OutputFileError("cannot write " + shown + ": " + errno_text(errno));
        }
        p += n;
        size -= size_t(n);
    }
}

}  // namespace

namespace {

std::atomic<uint64_t> scanned_entries{0};

// The PID in a temporary file's name ".NAME.zqhost-partial-PID-XXXXXX",
// with the length of ".NAME" before the tag in `stem`, or -1 when the name
// is not one.
long partial_pid(const std::string &name, size_t &stem) {
    if (name.empty() || name[0] != '.') return -1;
    const auto at = name.rfind(partial_tag);
    if (at == std::string::npos) return -1;
    const std::string rest = name.substr(at + std::strlen(partial_tag));  // PID-XXXXXX
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) return -1;
    char *end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dash || pid <= 0) return -1;
    stem = at;
    return pid;
}

// The stale temporary files in the open folder `d` (closed here), named
// with `prefix` before them.
std::vector<std::string> stale_partials_in(DIR *d, const std::string &prefix) {
    std::vector<std::string> out;
    if (!d) return out;
    while (const dirent *e = ::readdir(d)) {
        scanned_entries.fetch_add(1, std::memory_order_relaxed);
        const std::string name = e->d_name;
        size_t stem = 0;
        const long pid = partial_pid(name, stem);
        if (pid < 0 || pid == long(::getpid()) || process_alive(pid)) continue;
        out.push_back(prefix + name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string stale_prefix(const std::string &folder) {
    return folder.empty() || folder.back() == '/' ? folder : folder + '/';
}

}  // namespace

std::vector<std::string> stale_partial_files(const std::string &folder) {
    return stale_partials_in(::opendir(folder.empty() ? "." : folder.c_str()), stale_prefix(folder));
}

std::pair<std::string, std::string> partial_file_prefix(const std::string &path, long pid) {
    const auto [dir, base] = split_path(path);
    // The name open_replacement() gives, up to its random suffix.
    std::string prefix(1, '.');
    prefix.append(base, 0, 180).append(partial_tag).append(std::to_string(pid)).push_back('-');
    return {dir, prefix};
}

uint64_t stale_scan_entries() noexcept { return scanned_entries.load(std::memory_order_relaxed); }

size_t remove_stale_partials(const std::string &folder, const std::vector<std::string> &names) {
    // A name's temporary files start "." and its first 180 bytes (as
    // open_replacement() names them).
    std::vector<std::string> stems;
    for (const auto &n : names) {
        std::string stem(1, '.');
        stems.push_back(stem.append(n, 0, 180));
    }
    std::sort(stems.begin(), stems.end());
    const int dir_fd = open_path(AT_FDCWD, folder.empty() ? "." : folder.c_str(), O_DIRECTORY);
    if (dir_fd < 0) return 0;
    std::vector<std::string> found;
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR *d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
        while (const dirent *e = ::readdir(d)) {
            scanned_entries.fetch_add(1, std::memory_order_relaxed);
            const std::string name = e->d_name;
            size_t stem = 0;
            const long pid = partial_pid(name, stem);
            // The random part is 6 characters after the PID's dash.
            if (pid < 0 || name.size() != name.find('-', stem + std::strlen(partial_tag)) + 7) continue;
            if (!std::binary_search(stems.begin(), stems.end(), name.substr(0, stem))) continue;
            if (pid == long(::getpid()) || process_alive(pid)) continue;
            found.push_back(name);
        }
        ::closedir(d);
    } else if (list_fd >= 0) {
        ::close(list_fd);
    }
    size_t removed = 0;
    for (const auto &n : found) {
        struct stat st{};
        if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(dir_fd, n.c_str(), 0) == 0)
            ++removed;
    }
    ::close(dir_fd);
    return removed;
}

size_t remove_partial_files(const std::string &path, long pid) {
    const auto [dir, prefix] = partial_file_prefix(path, pid);
    const int dir_fd = open_path(AT_FDCWD, dir.empty() ? "." : folder_path(dir).c_str(), O_DIRECTORY);
    if (dir_fd < 0) return 0;
    size_t removed = 0;
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR *d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
        std::vector<std::string> names;
        while (const dirent *e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
                std::strlen(e->d_name) == prefix.size() + 6)
                names.push_back(e->d_name);
        ::closedir(d);
        for (const auto &n : names) {
            struct stat st{};
            if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                ::unlinkat(dir_fd, n.c_str(), 0) == 0)
                ++removed;
        }
    } else if (list_fd >= 0) {
        ::close(list_fd);
    }
    ::close(dir_fd);
    return removed;
}

// What the constructor found at the path: the folder to write in (open, and
// its name as split_path gives it), the name in it, and the file there.
struct OutputFile::Found {
    std::string dir, base;
    int dir_fd = -1;        // handed to the OutputFile by open_replacement()
    bool exists = false;
    struct stat st{};       // of the file at the name, when it exists

    Found() = default;
    Found(const Found &) = delete;
    Found &operator=(const Found &) = delete;
    ~Found() {
        if (dir_fd >= 0) ::close(dir_fd);
    }
};

OutputFile::OutputFile(std::string path, const OutputPolicy &policy)
    : shown_(std::move(path)), find_stale_(policy.find_stale) {
    if (shown_.empty()) throw OutputFileError("no output file named");
    if (policy.links == OutputPolicy::Links::refuse) open_inside(policy.folder);
    else if (shown_ == "-") open_standard_output();
    else open_following_links();
}

void remove_partial_files() noexcept {
    ending.store(true);
    // A file being made on another thread is armed within microseconds;
    // a file system that hangs there is not waited for past a second.
    for (int i = 0; i < 2000 && creating.load() != 0; ++i) {
        const struct timespec pause{0, 500000};
        ::nanosleep(&pause, nullptr);
    }
    const pid_t self = ::getpid();
    for (auto &s : cleanup_table) {
        if (s.state.load() != slot_armed || s.owner != self) continue;
        int expected = slot_armed;
        if (s.state.compare_exchange_strong(expected, slot_removing)) ::unlink(s.path);
    }
}

void OutputFile::open_standard_output() {
    kind_ = Kind::standard_output;
    target_.assign(1, '-');
    dest_fd_ = STDOUT_FILENO;
    open_spool();
}

// A descriptor the caller opened (/dev/stdout, a process substitution's
// /dev/fd/63): written where it is, as standard output is, never reopened
// by name.
void OutputFile::open_descriptor(int n) {
    const int flags = ::fcntl(n, F_GETFL);
    if (flags < 0)
        throw OutputFileError("cannot write " + shown_ + ": descriptor " + std::to_string(n) + " is not open");
    if ((flags & O_ACCMODE) == O_RDONLY)
        throw OutputFileError("cannot write " + shown_ + ": descriptor " + std::to_string(n) +
                              " is open for reading only");
    if (n == STDOUT_FILENO) return open_standard_output();
    kind_ = Kind::direct;
    target_ = shown_;
    dest_fd_ = ::fcntl(n, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (dest_fd_ < 0) throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    open_spool();
}

// Render's outputs: links followed to the file they name, which is replaced
// in its own folder; a device or FIFO there is written in place.
void OutputFile::open_following_links() {
    const Destination to = final_target(shown_);
    if (to.descriptor >= 0) return open_descriptor(to.descriptor);
    target_ = to.path;
    Found found;
    std::tie(found.dir, found.base) = split_path(target_);
    const int probe = open_path(AT_FDCWD, target_.c_str(), 0);
    if (probe >= 0) {
        const int rc = ::fstat(probe, &found.st);
        const int e = errno;
        ::close(probe);
        if (rc != 0) throw OutputFileError("cannot write " + shown_ + ": " + errno_text(e));
        found.exists = true;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        if (found.base.empty()) throw OutputFileError("cannot write " + shown_ + ": it names a folder");
    } else {
        throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    }
    if (found.exists) {
        const mode_t m = found.st.st_mode;
        if (S_ISDIR(m)) throw OutputFileError("cannot write " + shown_ + ": it is a folder");
        if (S_ISSOCK(m)) throw OutputFileError("cannot write " + shown_ + ": it is a socket");
        if (!S_ISREG(m)) return open_in_place(found);
        if (::access(target_.c_str(), W_OK) != 0)
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    }
    found.dir_fd = open_path(AT_FDCWD, folder_path(found.dir).c_str(), O_DIRECTORY);
    if (found.dir_fd < 0) {
        const int e = errno;
        throw OutputFileError("cannot write " + shown_ + ": " +
                              (found.exists ? errno_text(e) : folder_problem(found.dir, e)));
    }
    open_replacement(found);
}

// Batch's outputs: the path is `folder` and a name below it; each folder of
// the name is opened from the one above without following a link, and the
// name itself is looked at without following one, so what is decided is
// what is then written.
void OutputFile::open_inside(const std::string &folder) {
    target_ = shown_;
    std::string name;
    if (folder.empty()) {
        name = shown_;
    } else if (shown_.size() > folder.size() && shown_.compare(0, folder.size(), folder) == 0 &&
               (folder.back() == '/' || shown_[folder.size()] == '/')) {
        name = shown_.substr(folder.size() + (folder.back() == '/' ? 0 : 1));
    }
    std::vector<std::string> parts;
    if (!split_inside(name, parts))
        throw OutputFileError("cannot write " + shown_ + ": it is not inside the folder " +
                              (folder.empty() ? std::string(".") : folder));

    Found found;
    found.base = parts.back();
    found.dir = stale_prefix(folder);
    found.dir_fd = open_path(AT_FDCWD, folder.empty() ? "." : folder.c_str(), O_DIRECTORY);
    if (found.dir_fd < 0) {
        const int e = errno;
        throw OutputFileError("cannot write " + shown_ + ": " + folder_problem(found.dir, e));
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = open_path(found.dir_fd, parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW);
        const int e = errno;
        found.dir += parts[i] + '/';
        if (next < 0)
            throw OutputFileError("cannot write " + shown_ + ": " +
                                  (e == ENOENT    ? "the folder " + found.dir + " does not exist"
                                   : e == ENOTDIR ? found.dir + " is not a folder"
                                                  : "the folder " + found.dir + ": " + errno_text(e)));
        ::close(found.dir_fd);
        found.dir_fd = next;
    }
    const int at_name = open_path(found.dir_fd, found.base.c_str(), O_NOFOLLOW);
    if (at_name >= 0) {
        const int rc = ::fstat(at_name, &found.st);
        const int e = errno;
        ::close(at_name);
        if (rc != 0) throw OutputFileError("cannot write " + shown_ + ": " + errno_text(e));
        if (!S_ISREG(found.st.st_mode))
            throw OutputFileError(shown_ + " exists and is not a regular file (" +
                                  (S_ISLNK(found.st.st_mode) ? "a symbolic link" : "a device, FIFO or folder") +
                                  ")");
        if (::faccessat(found.dir_fd, found.base.c_str(), W_OK, 0) != 0)
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
        found.exists = true;
    } else if (errno != ENOENT) {
        throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    }
    open_replacement(found);
}

// A device or a FIFO: written into, never replaced. (Opening a FIFO waits
// for its reader.) The file opened must be the one that was looked at.
void OutputFile::open_in_place(const Found &found) {
    int fd;
    do fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_dev != found.st.st_dev || st.st_ino != found.st.st_ino) {
        ::close(fd);
        throw OutputFileError("cannot write " + shown_ + ": it was replaced while it was being opened");
    }
    kind_ = Kind::direct;
    if (::lseek(fd, 0, SEEK_SET) == 0 && !S_ISFIFO(st.st_mode)) {
        fd_ = fd;
    } else {
        dest_fd_ = fd;
        open_spool();
    }
}

// A new file or a regular one: a temporary file in the folder found, renamed
// over the name by finish().
void OutputFile::open_replacement(Found &found) {
    // A replaced file keeps its permissions (the umask applies to a new one).
    const mode_t mode = found.exists ? found.st.st_mode & 07777 : 0666;
    // A name that stays within the limit of a file name however long the
    // output's own name is.
    std::string stem(1, '.');
    stem.append(found.base, 0, 180).append(partial_tag).append(std::to_string(long(::getpid()))).push_back('-');
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string name = stem + random_suffix();
        // The name is armed for removal before the file exists, in one
        // step with its making that a signal's handler waits for: a signal
        // that came between creating the file and arming it, on this thread
        // or another, would leave the file behind. Should the name be taken
        // (a stale file of an earlier process with this PID), it is
        // disarmed again at once.
        int slot = -1, fd = -1, open_errno = 0;
        {
            Creating step;
            if (!step.allowed())
                throw OutputFileError("cannot write " + shown_ + ": the process is ending on a signal");
            slot = arm_cleanup(found.dir + name);
            fd = ::openat(found.dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            open_errno = errno;
        }
        if (fd >= 0) {
            fd_ = fd;
            temp_ = found.dir + name;
            temp_base_ = name;
            slot_ = slot;
            continue;
        }
        disarm_cleanup(slot);
        if (open_errno != EEXIST && open_errno != EINTR) {
            const int e = open_errno;
            throw OutputFileError("cannot write " + shown_ + ": " +
                                  (e == EACCES || e == EPERM || e == EROFS
                                       ? "the folder " + folder_shown(found.dir) + " is not writable"
                                       : errno_text(e)));
        }
    }
    if (fd_ < 0) throw OutputFileError("cannot write " + shown_ + ": no free temporary name");
    dir_fd_ = found.dir_fd;
    found.dir_fd = -1;
    base_ = found.base;
    if (found.exists) ::fchmod(fd_, mode);
    if (!find_stale_) return;
    DIR *listing = nullptr;
    if (const int list_fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); list_fd >= 0)
        if (!(listing = ::fdopendir(list_fd))) ::close(list_fd);
    warnings_ = stale_partials_in(listing, stale_prefix(found.dir.empty() ? std::string() : folder_path(found.dir)));
    for (auto &w : warnings_)
        w = "a temporary file of an interrupted run is left in the folder: " + w +
            " (remove it when no other run is writing there)";
}

void OutputFile::open_spool() {
    // TMPDIR when it names a folder, else /tmp.
    std::string tmp = "/tmp";
    if (const char *t = std::getenv("TMPDIR"); t && t[0] == '/') {
        struct stat st{};
        if (::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) tmp = t;
    }
#ifdef O_TMPFILE
    fd_ = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd_ < 0) {
        std::string name = tmp + "/zqhost-spool-XXXXXX";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        fd_ = ::mkstemp(buf.data());
        if (fd_ >= 0) ::unlink(buf.data());
    }
    if (fd_ < 0) {
        const int e = errno;
        if (dest_fd_ > STDERR_FILENO) ::close(dest_fd_);
        dest_fd_ = -1;
        throw OutputFileError("cannot write " + shown_ + ": no room for a spool file in " + tmp + ": " +
                              errno_text(e));
    }
}

OutputFile::~OutputFile() {
    if (!finished_) abort();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void OutputFile::write(const void *data, size_t size) {
    if (fd_ < 0 || finished_) throw OutputFileError("cannot write " + shown_ + ": the file is closed");
    write_all(fd_, data, size, shown_);
}

void OutputFile::copy_spool_to(int out) {
    if (::lseek(fd_, 0, SEEK_SET) != 0)
        throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    std::vector<char> buf(size_t(1) << 16);
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
        }
        if (n == 0) break;
        write_all(out, buf.data(), size_t(n), shown_);
    }
}

void OutputFile::finish() {
    if (finished_) return;
    if (fd_ < 0) throw OutputFileError("cannot write " + shown_ + ": the file is closed");
    if (kind_ == Kind::replace) {
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
            const int e = errno;
            abort();
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(e));
        }
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0 || ::renameat(dir_fd_, temp_base_.c_str(), dir_fd_, base_.c_str()) != 0) {
            const int e = errno;
            abort();
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(e));
        }
        disarm_cleanup(slot_);
        slot_ = -1;
        temp_.clear();
        temp_base_.clear();
    } else if (dest_fd_ >= 0) {
        try {
            copy_spool_to(dest_fd_);
        } catch (...) {
            abort();
            throw;
        }
        ::close(fd_);
        fd_ = -1;
        if (dest_fd_ != STDOUT_FILENO) ::close(dest_fd_);
        dest_fd_ = -1;
    } else {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    }
    finished_ = true;
}

void OutputFile::abort() noexcept {
    if (finished_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dest_fd_ > STDERR_FILENO) ::close(dest_fd_);
    dest_fd_ = -1;
    if (!temp_base_.empty()) ::unlinkat(dir_fd_, temp_base_.c_str(), 0);
    disarm_cleanup(slot_);
    slot_ = -1;
    temp_.clear();
    temp_base_.clear();
    finished_ = true;
}

void OutputFile::withdraw() noexcept {
    if (!finished_ || kind_ != Kind::replace || dir_fd_ < 0) return;
    struct stat st{};
    if (::fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dir_fd_, base_.c_str(), 0);
}

namespace {

struct Identity {
    bool known = false;
    bool standard_output = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string new_name;  // for a file that does not exist yet: its name in folder (dev, ino)
    int descriptor = -1;   // a descriptor named by the path (not standard output)
    bool operator==(const Identity &o) const {
        if (!known || !o.known) return false;
        if (standard_output || o.standard_output) return standard_output == o.standard_output;
        if (descriptor >= 0 || o.descriptor >= 0) return descriptor == o.descriptor;
        return dev == o.dev && ino == o.ino && new_name == o.new_name;
    }
};

// An existing regular file, by device and inode (links followed).
Identity file_identity(const std::string &path) {
    Identity id;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

// The file an output would replace (final_target, as OutputFile finds it),
// or for a new file its name in its folder.
Identity output_identity(const std::string &path) {
    Identity id;
    if (path == "-") {
        id.known = id.standard_output = true;
        return id;
    }
    std::string p;
    try {
        const Destination to = final_target(path);
        if (to.descriptor >= 0) {
            id.known = true;
            id.standard_output = to.descriptor == STDOUT_FILENO;
            id.descriptor = to.descriptor;
            return id;
        }
        p = to.path;
    } catch (const OutputFileError &) {
        return id;
    }
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return file_identity(p);
    const auto [dir, base] = split_path(p);
    if (base.empty() || ::stat(folder_path(dir).c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.new_name = base;
    return id;
}

}  // namespace

void refuse_same_files(const std::vector<std::pair<std::string, std::string>> &inputs,
                       const std::vector<std::pair<std::string, std::string>> &outputs) {
    same_files::refuse(inputs, outputs, output_identity, file_identity);
}

}  // namespace torvu::host
