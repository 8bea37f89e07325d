#include "output_file.h"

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
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace torvu::host {
namespace {

constexpr const char *partial_tag = ".zqhost-partial-";

std::string errno_text(int e) { return std::strerror(e); }

// Temporary files to remove when the process is told to end. The handler
// only reads slots marked armed and calls unlink(), which is
// async-signal-safe; the atomics are lock-free.
constexpr int cleanup_slots = 256;
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
    char path[PATH_MAX];
};
CleanupSlot cleanup_table[cleanup_slots];
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void remove_partials_and_end(int sig) {
    for (auto &s : cleanup_table)
        if (s.state.load(std::memory_order_acquire) == 2) ::unlink(s.path);
    // End the way the signal would have ended the process.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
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

// Returns the slot, or -1 when the table is full or the path too long (the
// file is then only removed by abort() and the destructor).
int arm_cleanup(const std::string &path) {
    install_cleanup_handlers();
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
        int expected = 0;
        if (!cleanup_table[i].state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
            continue;
        std::memcpy(cleanup_table[i].path, path.c_str(), path.size() + 1);
        cleanup_table[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void disarm_cleanup(int slot) {
    if (slot >= 0) cleanup_table[slot].state.store(0, std::memory_order_release);
}

// "dir/" and "name" of a path; dir is "" for a bare name.
std::pair<std::string, std::string> split_path(const std::string &p) {
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return {"", p};
    return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

// Follows symbolic links until a path that is not one (which may not exist).
std::string follow_links(const std::string &path, const std::string &shown) {
    std::string p = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0 || size_t(n) >= buf.size())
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

std::vector<std::string> stale_partial_files(const std::string &folder) {
    std::vector<std::string> out;
    DIR *d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return out;
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] != '.') continue;
        const auto at = name.rfind(partial_tag);
        if (at == std::string::npos) continue;
        const std::string rest = name.substr(at + std::strlen(partial_tag));  // PID-XXXXXX
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        char *end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (end != rest.c_str() + dash) continue;
        if (pid == long(::getpid()) || process_alive(pid)) continue;
        out.push_back(prefix + name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

OutputFile::OutputFile(std::string path) : shown_(std::move(path)) {
    if (shown_.empty()) throw OutputFileError("no output file named");
    if (shown_ == "-") {
        kind_ = Kind::standard_output;
        target_.assign(1, '-');
        dest_fd_ = STDOUT_FILENO;
        open_spool();
        return;
    }
    target_ = follow_links(shown_, shown_);
    const auto [dir, base] = split_path(target_);
    struct stat st{};
    mode_t mode = 0666;
    bool keep_mode = false;
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw OutputFileError("cannot write " + shown_ + ": it is a folder");
        if (!S_ISREG(st.st_mode)) {
            if (S_ISSOCK(st.st_mode)) throw OutputFileError("cannot write " + shown_ + ": it is a socket");
            // A device or a FIFO: write into it, never replace it. (Opening
            // a FIFO waits for its reader.)
            int fd;
            do fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            while (fd < 0 && errno == EINTR);
            if (fd < 0) throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
            kind_ = Kind::direct;
            if (::lseek(fd, 0, SEEK_SET) == 0 && !S_ISFIFO(st.st_mode)) {
                fd_ = fd;
            } else {
                dest_fd_ = fd;
                open_spool();
            }
            return;
        }
        if (::access(target_.c_str(), W_OK) != 0)
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
        mode = st.st_mode & 07777;
        keep_mode = true;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        if (base.empty()) throw OutputFileError("cannot write " + shown_ + ": it names a folder");
        struct stat ds{};
        if (::stat(folder_path(dir).c_str(), &ds) != 0)
            throw OutputFileError("cannot write " + shown_ + ": the folder " + folder_shown(dir) +
                                  (errno == ENOENT ? " does not exist" : ": " + errno_text(errno)));
        if (!S_ISDIR(ds.st_mode))
            throw OutputFileError("cannot write " + shown_ + ": " + folder_shown(dir) + " is not a folder");
    } else {
        throw OutputFileError("cannot write " + shown_ + ": " + errno_text(errno));
    }

    // A name that stays within the limit of a file name however long the
    // output's own name is.
    std::string stem(1, '.');
    stem.append(base, 0, 180).append(partial_tag).append(std::to_string(long(::getpid()))).push_back('-');
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string name = dir + stem + random_suffix();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
        } else if (errno != EEXIST && errno != EINTR) {
            const int e = errno;
            throw OutputFileError("cannot write " + shown_ + ": " +
                                  (e == EACCES || e == EPERM || e == EROFS
                                       ? "the folder " + folder_shown(dir) + " is not writable"
                                       : errno_text(e)));
        }
    }
    if (fd_ < 0) throw OutputFileError("cannot write " + shown_ + ": no free temporary name");
    slot_ = arm_cleanup(temp_);
    // A replaced file keeps its permissions (the umask already applied to a new one).
    if (keep_mode) ::fchmod(fd_, mode);
    warnings_ = stale_partial_files(dir.empty() ? std::string() : folder_path(dir));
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
        if (rc != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
            const int e = errno;
            abort();
            throw OutputFileError("cannot write " + shown_ + ": " + errno_text(e));
        }
        disarm_cleanup(slot_);
        slot_ = -1;
        temp_.clear();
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
    if (!temp_.empty()) ::unlink(temp_.c_str());
    disarm_cleanup(slot_);
    slot_ = -1;
    temp_.clear();
    finished_ = true;
}

void OutputFile::withdraw() noexcept {
    if (!finished_ || kind_ != Kind::replace || target_.empty()) return;
    struct stat st{};
    if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(target_.c_str());
}

namespace {

struct Identity {
    bool known = false;
    bool standard_output = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string new_name;  // for a file that does not exist yet: its name in folder (dev, ino)
    bool operator==(const Identity &o) const {
        if (!known || !o.known) return false;
        if (standard_output || o.standard_output) return standard_output == o.standard_output;
        return dev == o.dev && ino == o.ino && new_name == o.new_name;
    }
};

Identity identity_of(const std::string &path, bool allow_new) {
    Identity id;
    if (path == "-") {
        id.known = id.standard_output = true;
        return id;
    }
    std::string p;
    try {
        p = follow_links(path, path);
    } catch (const OutputFileError &) {
        return id;
    }
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return id;
        id.known = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    if (!allow_new) return id;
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
    std::vector<std::pair<const std::pair<std::string, std::string> *, Identity>> outs;
    for (const auto &o : outputs)
        if (!o.second.empty()) outs.emplace_back(&o, identity_of(o.second, true));
    for (const auto &[o, oid] : outs) {
        for (const auto &in : inputs) {
            if (in.second.empty() || in.second == "-") continue;
            if (identity_of(in.second, false) == oid)
                throw SameFileError(o->first + " " + o->second + " is the same file as " + in.first + " " +
                                    in.second + "; writing it would destroy that input");
        }
    }
    for (size_t i = 0; i < outs.size(); ++i)
        for (size_t j = i + 1; j < outs.size(); ++j)
            if (outs[i].second == outs[j].second)
                throw SameFileError(outs[i].first->first + " " + outs[i].first->second + " and " +
                                    outs[j].first->first + " " + outs[j].first->second +
                                    " name the same file");
}

}  // namespace torvu::host
