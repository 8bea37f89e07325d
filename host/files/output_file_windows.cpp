// Output files on Windows: the same behaviour as output_file.cpp, with the
// W functions on the paths as wide_path() gives them. The temporary file is
// made with CREATE_NEW beside the target and moved over it with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); the
// folders it is made in are held open, without FILE_SHARE_DELETE, until
// finish() or abort(), so that none of them can be renamed or swapped for a
// link meanwhile. Reserved device names (NUL, CON, COM1, ...) are devices,
// written in place. The console's Ctrl-C, Ctrl-Break and close remove the
// temporary files.
#include "output_file.h"
#include "same_files.h"

#include <common/end_by_signal.h>

#include <common/wide_path.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <random>
#include <windows.h>

namespace torvu::host {

void remove_partial_files() noexcept;

namespace {

constexpr const char *partial_tag = ".zqhost-partial-";

std::string error_text(DWORD code) {
    wchar_t buf[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             DWORD(sizeof buf / sizeof buf[0]), nullptr);
    while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.'))
        buf[--n] = 0;
    if (n == 0) return "error " + std::to_string(code);
    return wide_to_utf8(std::wstring(buf, n));
}

// Temporary files to remove when the console says the process is to end.
// Windows runs the console's handler on a thread of its own, alongside the
// others: a temporary file is made (and its name armed) as one step that
// the handler waits for, as on POSIX (see output_file.cpp), but no signal
// needs holding back, since the handler never runs on the thread it waits
// for.
constexpr int cleanup_slots = 256;
constexpr size_t cleanup_path_chars = 4096;
enum SlotState : int { slot_free, slot_filling, slot_armed, slot_removing };
struct CleanupSlot {
    std::atomic<int> state{slot_free};
    wchar_t path[cleanup_path_chars];
};
CleanupSlot cleanup_table[cleanup_slots];
std::atomic<bool> ending{false};
std::atomic<int> creating{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

class Creating {
public:
    Creating() {
        creating.fetch_add(1);
        allowed_ = !ending.load();
        if (!allowed_) creating.fetch_sub(1);
    }
    ~Creating() {
        if (allowed_) creating.fetch_sub(1);
    }
    Creating(const Creating &) = delete;
    Creating &operator=(const Creating &) = delete;
    bool allowed() const { return allowed_; }

private:
    bool allowed_ = false;
};

std::atomic<InterruptReport> interrupt_report{nullptr};
static_assert(std::atomic<InterruptReport>::is_always_lock_free);

// How Windows ends a console process on Ctrl-C or Ctrl-Break.
constexpr UINT control_c_exit = 0xC000013Au;

// Ctrl-C, Ctrl-Break, the console window closed, the user logging off or
// the system shutting down: the temporary files go, the report is said
// (with SIGINT, SIGBREAK or SIGTERM), and the process ends as Windows ends
// it on Ctrl-C. A Ctrl-C that the process was told to ignore
// (SetConsoleCtrlHandler(nullptr, TRUE), a child of CREATE_NEW_PROCESS_GROUP)
// never reaches the handler; a handler installed later runs first.
BOOL WINAPI remove_partials_and_end(DWORD event) {
    const int sig = console_event_signal(event);
    if (sig == 0) return FALSE;
    remove_partial_files();
    if (const InterruptReport report = take_interrupt_report()) report(sig);
    TerminateProcess(GetCurrentProcess(), control_c_exit);
    return TRUE;
}

void install_cleanup_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(remove_partials_and_end, TRUE); });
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

int arm_cleanup(const std::wstring &path) {
    install_cleanup_handlers();
    if (path.size() >= cleanup_path_chars) return -1;
    for (int i = 0; i < cleanup_slots; ++i) {
        int expected = slot_free;
        if (!cleanup_table[i].state.compare_exchange_strong(expected, slot_filling)) continue;
        std::memcpy(cleanup_table[i].path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
        cleanup_table[i].state.store(slot_armed);
        return i;
    }
    return -1;
}

void disarm_cleanup(int slot) {
    if (slot < 0) return;
    int expected = slot_armed;
    cleanup_table[slot].state.compare_exchange_strong(expected, slot_free);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "dir\" and "name" of a path ("C:" and "name" for "C:name"); dir is "" for
// a bare name.
std::pair<std::string, std::string> split_path(const std::string &p) {
    auto cut = p.find_last_of("/\\");
    if (cut == std::string::npos && p.size() >= 2 && p[1] == ':') cut = 1;
    if (cut == std::string::npos) return {"", p};
    return {p.substr(0, cut + 1), p.substr(cut + 1)};
}

std::string folder_shown(const std::string &dir) { return dir.empty() ? std::string(".") : dir; }

// The start of a temporary file's name: "." and at most 180 bytes of the
// name, cut where a character begins (a Windows name must stay UTF-8).
std::string name_stem(const std::string &base) {
    size_t n = std::min<size_t>(base.size(), 180);
    if (n < base.size())
        while (n > 0 && (static_cast<unsigned char>(base[n]) & 0xC0) == 0x80) --n;
    std::string stem(1, '.');
    return stem.append(base, 0, n);
}

std::wstring wide_or_throw(const std::string &path, const std::string &shown) {
    try {
        return wide_path(path);
    } catch (const WideTextError &) {
        throw OutputFileError("cannot write " + shown + ": the name is not valid UTF-8");
    }
}

// A wide folder path with a '\' at its end.
std::wstring with_separator(std::wstring w) {
    if (!w.empty() && w.back() != L'\\' && w.back() != L'/') w += L'\\';
    return w;
}

// A handle on a file or folder that reads nothing but its attributes
// (nothing happens to a device), following links unless `no_follow`.
HANDLE open_attributes(const std::wstring &w, bool no_follow, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                              FILE_SHARE_DELETE) {
    return CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

// A folder held open until the output is finished: it can be read and
// written in, but not renamed or removed.
HANDLE hold_folder(const std::wstring &w, bool no_follow) {
    return CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

bool process_alive(long pid) {
    if (pid <= 0 || pid > long(UINT32_MAX >> 1)) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's, alive
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

long own_pid() { return long(GetCurrentProcessId()); }

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t(GetCurrentProcessId()) << 32) ^
                                            uint64_t(uintptr_t(&rng))};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(6, 'x');
    for (auto &c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

void write_all(int fd, const void *data, size_t size, const std::string &shown) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const unsigned chunk = unsigned(std::min<size_t>(size, size_t(1) << 30));
        const int n = ::_write(fd, p, chunk);
        if (n < 0) throw OutputFileError("cannot write " + shown + ": " + std::strerror(errno));
        p += n;
        size -= size_t(n);
    }
}

std::atomic<uint64_t> scanned_entries{0};

long partial_pid(const std::string &name, size_t &stem) {
    if (name.empty() || name[0] != '.') return -1;
    const auto at = name.rfind(partial_tag);
    if (at == std::string::npos) return -1;
    const std::string rest = name.substr(at + std::strlen(partial_tag));
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) return -1;
    char *end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dash || pid <= 0) return -1;
    stem = at;
    return pid;
}

struct Entry {
    std::string name;
    bool regular;
};

// The entries of a folder (a wide path ending in '\'), counted in
// scanned_entries.
std::vector<Entry> list_folder(const std::wstring &wdir) {
    std::vector<Entry> out;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileExW((wdir + L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        scanned_entries.fetch_add(1, std::memory_order_relaxed);
        const DWORD a = fd.dwFileAttributes;
        out.push_back({wide_to_utf8(fd.cFileName),
                       !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))});
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

std::wstring folder_wide(const std::string &folder) {
    try {
        return with_separator(wide_path(folder.empty() ? std::string(".") : folder));
    } catch (const WideTextError &) {
        return {};
    }
}

std::vector<std::string> stale_partials_in(const std::wstring &wdir, const std::string &prefix) {
    std::vector<std::string> out;
    if (wdir.empty()) return out;
    for (const auto &e : list_folder(wdir)) {
        size_t stem = 0;
        const long pid = partial_pid(e.name, stem);
        if (pid < 0 || pid == own_pid() || process_alive(pid)) continue;
        out.push_back(prefix + e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string stale_prefix(const std::string &folder) {
    return folder.empty() || is_separator(folder.back()) ? folder : folder + '\\';
}

bool remove_regular(const std::wstring &w) {
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES ||
        (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
        return false;
    return DeleteFileW(w.c_str()) != 0;
}

}  // namespace

std::vector<std::string> stale_partial_files(const std::string &folder) {
    return stale_partials_in(folder_wide(folder), stale_prefix(folder));
}

std::pair<std::string, std::string> partial_file_prefix(const std::string &path, long pid) {
    const auto [dir, base] = split_path(path);
    std::string prefix = name_stem(base);
    prefix.append(partial_tag).append(std::to_string(pid)).push_back('-');
    return {dir, prefix};
}

uint64_t stale_scan_entries() noexcept { return scanned_entries.load(std::memory_order_relaxed); }

size_t remove_stale_partials(const std::string &folder, const std::vector<std::string> &names) {
    std::vector<std::string> stems;
    for (const auto &n : names) stems.push_back(name_stem(n));
    std::sort(stems.begin(), stems.end());
    const std::wstring wdir = folder_wide(folder);
    if (wdir.empty()) return 0;
    size_t removed = 0;
    for (const auto &e : list_folder(wdir)) {
        size_t stem = 0;
        const long pid = partial_pid(e.name, stem);
        if (pid < 0 || !e.regular || e.name.size() != e.name.find('-', stem + std::strlen(partial_tag)) + 7)
            continue;
        if (!std::binary_search(stems.begin(), stems.end(), e.name.substr(0, stem))) continue;
        if (pid == own_pid() || process_alive(pid)) continue;
        if (remove_regular(wdir + utf8_to_wide(e.name))) ++removed;
    }
    return removed;
}

size_t remove_partial_files(const std::string &path, long pid) {
    const auto [dir, prefix] = partial_file_prefix(path, pid);
    const std::wstring wdir = folder_wide(dir);
    if (wdir.empty()) return 0;
    size_t removed = 0;
    for (const auto &e : list_folder(wdir))
        if (e.regular && e.name.size() == prefix.size() + 6 && e.name.compare(0, prefix.size(), prefix) == 0 &&
            remove_regular(wdir + utf8_to_wide(e.name)))
            ++removed;
    return removed;
}

// What the constructor found at the path: the folders held open (the last
// is the one to write in), its name as split_path gives it and as a wide
// path ending in '\', the name in it, and the file there.
struct OutputFile::Found {
    std::string dir, base;
    std::wstring wdir;
    std::vector<HANDLE> held;
    bool exists = false;
    DWORD attributes = 0;
    std::string device;  // a reserved device name, written in place

    Found() = default;
    Found(const Found &) = delete;
    Found &operator=(const Found &) = delete;
    ~Found() {
        for (HANDLE h : held) CloseHandle(h);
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
    for (int i = 0; i < 1000 && creating.load() != 0; ++i) Sleep(1);
    for (auto &s : cleanup_table) {
        if (s.state.load() != slot_armed) continue;
        int expected = slot_armed;
        if (s.state.compare_exchange_strong(expected, slot_removing)) DeleteFileW(s.path);
    }
}

void OutputFile::open_standard_output() {
    kind_ = Kind::standard_output;
    target_.assign(1, '-');
    // The bytes of a file, not text whose line ends become CR LF.
    std::fflush(stdout);
    ::_setmode(1, _O_BINARY);
    dest_fd_ = 1;
    open_spool();
}

void OutputFile::open_descriptor(int) { open_standard_output(); }

// Render's outputs: a link is followed to the file it names (the final path
// of the file opened through it), which is replaced in its own folder; a
// device name is written in place.
void OutputFile::open_following_links() {
    target_ = shown_;
    Found found;
    found.device = windows_device_name(shown_);
    if (!found.device.empty()) return open_in_place(found);
    std::wstring w = wide_or_throw(shown_, shown_);
    HANDLE at = open_attributes(w, true);
    if (at != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const BOOL got = GetFileInformationByHandle(at, &info);
        CloseHandle(at);
        if (!got) throw OutputFileError("cannot write " + shown_ + ": " + error_text(GetLastError()));
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            HANDLE to = open_attributes(w, false);
            if (to == INVALID_HANDLE_VALUE) {
                const DWORD e = GetLastError();
                throw OutputFileError("cannot write " + shown_ + ": it is a symbolic link" +
                                      (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                                           ? std::string(" to a file that does not exist")
                                           : " that cannot be followed: " + error_text(e)));
            }
            wchar_t buf[32768];
            const DWORD n = GetFinalPathNameByHandleW(to, buf, DWORD(sizeof buf / sizeof buf[0]),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            const BOOL got_to = GetFileInformationByHandle(to, &info);
            CloseHandle(to);
            if (n == 0 || n >= sizeof buf / sizeof buf[0] || !got_to)
                throw OutputFileError("cannot write " + shown_ + ": cannot follow the symbolic link");
            w.assign(buf, n);
            target_ = shown_path(w);
        }
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            throw OutputFileError("cannot write " + shown_ + ": it is a folder");
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            throw OutputFileError("cannot write " + shown_ + ": the file is read-only");
        // Whether it may be replaced: opened for writing, and closed again
        // without a byte changed.
        HANDLE wr = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (wr == INVALID_HANDLE_VALUE)
            throw OutputFileError("cannot write " + shown_ + ": " + error_text(GetLastError()));
        CloseHandle(wr);
        found.exists = true;
        found.attributes = info.dwFileAttributes;
    } else {
        const DWORD e = GetLastError();
        if (e == ERROR_INVALID_NAME) throw OutputFileError("cannot write " + shown_ + ": not a valid file name");
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            throw OutputFileError("cannot write " + shown_ + ": " + error_text(e));
        if (split_path(shown_).second.empty() || w.back() == L'\\')
            throw OutputFileError("cannot write " + shown_ + ": it names a folder");
    }
    const size_t cut = w.find_last_of(L'\\');
    found.wdir = w.substr(0, cut + 1);
    found.base = wide_to_utf8(w.substr(cut + 1));
    found.dir = split_path(target_).first;
    HANDLE dir = hold_folder(found.wdir, false);
    if (dir == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        throw OutputFileError("cannot write " + shown_ + ": " +
                              (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                                   ? "the folder " + folder_shown(found.dir) + " does not exist"
                               : e == ERROR_DIRECTORY ? folder_shown(found.dir) + " is not a folder"
                                                      : "the folder " + folder_shown(found.dir) + ": " + error_text(e)));
    }
    found.held.push_back(dir);
    BY_HANDLE_FILE_INFORMATION di{};
    if (!GetFileInformationByHandle(dir, &di) || !(di.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw OutputFileError("cannot write " + shown_ + ": " + folder_shown(found.dir) + " is not a folder");
    open_replacement(found);
}

// Batch's outputs: `folder` and a name below it whose parts are plain
// names (no drive, stream, device name, or a trailing dot or space that
// Windows would drop); each folder of the name is held open without
// following a link, and the name itself is looked at without following one.
void OutputFile::open_inside(const std::string &folder) {
    target_ = shown_;
    std::string name;
    if (folder.empty()) {
        name = shown_;
    } else if (shown_.size() > folder.size() && shown_.compare(0, folder.size(), folder) == 0 &&
               (is_separator(folder.back()) || is_separator(shown_[folder.size()]))) {
        name = shown_.substr(folder.size() + (is_separator(folder.back()) ? 0 : 1));
    }
    const std::string outside =
        "cannot write " + shown_ + ": it is not inside the folder " + (folder.empty() ? std::string(".") : folder);
    std::vector<std::string> parts;
    if (name.empty() || is_separator(name.front())) throw OutputFileError(outside);
    for (size_t at = 0;;) {
        const size_t cut = name.find_first_of("/\\", at);
        parts.push_back(name.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
        const std::string &part = parts.back();
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos ||
            part.back() == '.' || part.back() == ' ')
            throw OutputFileError(outside);
        if (!windows_device_name(part).empty())
            throw OutputFileError("cannot write " + shown_ + ": " + part + " is a device name (" +
                                  windows_device_name(part) + "), not a file inside the folder");
        if (cut == std::string::npos) break;
        at = cut + 1;
    }

    Found found;
    found.base = parts.back();
    found.dir = stale_prefix(folder);
    found.wdir = folder_wide(folder);
    if (found.wdir.empty()) throw OutputFileError("cannot write " + shown_ + ": the folder name is not valid UTF-8");
    HANDLE top = hold_folder(found.wdir, false);
    if (top == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        throw OutputFileError("cannot write " + shown_ + ": " +
                              (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                                   ? "the folder " + folder_shown(found.dir) + " does not exist"
                                   : "the folder " + folder_shown(found.dir) + ": " + error_text(e)));
    }
    found.held.push_back(top);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(top, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw OutputFileError("cannot write " + shown_ + ": " + folder_shown(found.dir) + " is not a folder");
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        found.dir += parts[i] + '\\';
        found.wdir += utf8_to_wide(parts[i]) + L'\\';
        HANDLE next = hold_folder(found.wdir, true);
        if (next == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            throw OutputFileError("cannot write " + shown_ + ": " +
                                  (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                                       ? "the folder " + found.dir + " does not exist"
                                       : "the folder " + found.dir + ": " + error_text(e)));
        }
        found.held.push_back(next);
        if (!GetFileInformationByHandle(next, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            throw OutputFileError("cannot write " + shown_ + ": " + found.dir + " is not a folder");
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            throw OutputFileError("cannot write " + shown_ + ": the folder " + found.dir + " is a symbolic link");
    }
    const std::wstring w = found.wdir + utf8_to_wide(found.base);
    HANDLE at = open_attributes(w, true);
    if (at != INVALID_HANDLE_VALUE) {
        const BOOL got = GetFileInformationByHandle(at, &info);
        const DWORD type = GetFileType(at);
        CloseHandle(at);
        if (!got) throw OutputFileError("cannot write " + shown_ + ": " + error_text(GetLastError()));
        const DWORD a = info.dwFileAttributes;
        if (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ||
            type != FILE_TYPE_DISK)
            throw OutputFileError(shown_ + " exists and is not a regular file (" +
                                  (a & FILE_ATTRIBUTE_REPARSE_POINT ? "a symbolic link" : "a device, FIFO or folder") +
                                  ")");
        if (a & FILE_ATTRIBUTE_READONLY) throw OutputFileError("cannot write " + shown_ + ": the file is read-only");
        found.exists = true;
        found.attributes = a;
    } else if (const DWORD e = GetLastError(); e != ERROR_FILE_NOT_FOUND) {
        throw OutputFileError("cannot write " + shown_ + ": " + error_text(e));
    }
    open_replacement(found);
}

// A reserved device name: opened for writing as the device it names, never
// replaced. "CON" is the console's output; NUL the null device.
void OutputFile::open_in_place(const Found &found) {
    kind_ = Kind::direct;
    std::wstring w;
    if (found.device == "CON") w = L"CONOUT$";
    else if (found.device == "CONIN$" || found.device == "CONOUT$") w = utf8_to_wide(found.device);
    else if (windows_device_name(split_path(shown_).second) == found.device) w = L"\\\\.\\" + utf8_to_wide(found.device);
    else w = wide_or_throw(shown_, shown_);  // \\.\ something else: a pipe, a port
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw OutputFileError("cannot write " + shown_ + ": it is a device (" + found.device +
                              ") that cannot be opened for writing: " + error_text(GetLastError()));
    const DWORD type = GetFileType(h);
    const int fd = ::_open_osfhandle(intptr_t(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(h);
        throw OutputFileError("cannot write " + shown_ + ": no descriptor for the device");
    }
    // The null device takes the bytes where they are; a console, a port or
    // a pipe gets them in order from a spool.
    if (type == FILE_TYPE_DISK || (found.device == "NUL" && ::_lseeki64(fd, 0, SEEK_SET) == 0)) {
        fd_ = fd;
    } else {
        dest_fd_ = fd;
        open_spool();
    }
}

void OutputFile::open_replacement(Found &found) {
    std::string stem = name_stem(found.base);
    stem.append(partial_tag).append(std::to_string(own_pid())).push_back('-');
    HANDLE made = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && made == INVALID_HANDLE_VALUE; ++attempt) {
        const std::string name = stem + random_suffix();
        const std::wstring wname = found.wdir + utf8_to_wide(name);
        int slot = -1;
        DWORD error = 0;
        HANDLE h;
        {
            Creating step;
            if (!step.allowed())
                throw OutputFileError("cannot write " + shown_ + ": the process is ending on a signal");
            slot = arm_cleanup(wname);
            // Shared for deleting, so that the console's handler can remove
            // it while it is open.
            h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            error = GetLastError();
        }
        if (h != INVALID_HANDLE_VALUE) {
            made = h;
            temp_ = found.dir + name;
            wide_temp_ = wname;
            slot_ = slot;
            continue;
        }
        disarm_cleanup(slot);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            throw OutputFileError("cannot write " + shown_ + ": " +
                                  (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT
                                       ? "the folder " + folder_shown(found.dir) + " is not writable"
                                       : error_text(error)));
    }
    if (made == INVALID_HANDLE_VALUE) throw OutputFileError("cannot write " + shown_ + ": no free temporary name");
    fd_ = ::_open_osfhandle(intptr_t(made), _O_BINARY | _O_RDWR);
    if (fd_ < 0) {
        CloseHandle(made);
        DeleteFileW(wide_temp_.c_str());
        disarm_cleanup(slot_);
        slot_ = -1;
        throw OutputFileError("cannot write " + shown_ + ": no descriptor for the temporary file");
    }
    base_ = found.base;
    wide_target_ = found.wdir + utf8_to_wide(found.base);
    for (HANDLE h : found.held) held_.push_back(h);
    found.held.clear();
    if (!find_stale_) return;
    warnings_ = stale_partials_in(found.wdir, found.dir);
    for (auto &w : warnings_)
        w = "a temporary file of an interrupted run is left in the folder: " + w +
            " (remove it when no other run is writing there)";
}

// An unnamed file in the temporary folder, removed by Windows when it is
// closed, however the process ends.
void OutputFile::open_spool() {
    wchar_t tmp[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(DWORD(sizeof tmp / sizeof tmp[0]), tmp);
    const std::wstring folder = n > 0 && n < sizeof tmp / sizeof tmp[0] ? std::wstring(tmp, n) : L".\\";
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        const std::wstring name =
            folder + L"zqhost-spool-" + std::to_wstring(own_pid()) + L"-" + utf8_to_wide(random_suffix());
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) break;
    }
    if (h != INVALID_HANDLE_VALUE) fd_ = ::_open_osfhandle(intptr_t(h), _O_BINARY | _O_RDWR);
    if (fd_ < 0) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (dest_fd_ > 2) ::_close(dest_fd_);
        dest_fd_ = -1;
        throw OutputFileError("cannot write " + shown_ + ": no room for a spool file in " + shown_path(folder) +
                              ": " + error_text(error));
    }
}

OutputFile::~OutputFile() {
    if (!finished_) abort();
    for (void *h : held_) CloseHandle(h);
}

void OutputFile::write(const void *data, size_t size) {
    if (fd_ < 0 || finished_) throw OutputFileError("cannot write " + shown_ + ": the file is closed");
    write_all(fd_, data, size, shown_);
}

void OutputFile::copy_spool_to(int out) {
    if (::_lseeki64(fd_, 0, SEEK_SET) != 0)
        throw OutputFileError("cannot write " + shown_ + ": " + std::strerror(errno));
    std::vector<char> buf(size_t(1) << 16);
    for (;;) {
        const int n = ::_read(fd_, buf.data(), unsigned(buf.size()));
        if (n < 0) throw OutputFileError("cannot write " + shown_ + ": " + std::strerror(errno));
        if (n == 0) break;
        write_all(out, buf.data(), size_t(n), shown_);
    }
}

void OutputFile::finish() {
    if (finished_) return;
    if (fd_ < 0) throw OutputFileError("cannot write " + shown_ + ": the file is closed");
    if (kind_ == Kind::replace) {
        if (!FlushFileBuffers(HANDLE(::_get_osfhandle(fd_)))) {
            const DWORD e = GetLastError();
            abort();
            throw OutputFileError("cannot write " + shown_ + ": " + error_text(e));
        }
        const int rc = ::_close(fd_);
        fd_ = -1;
        if (rc != 0 || !MoveFileExW(wide_temp_.c_str(), wide_target_.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const DWORD e = GetLastError();
            abort();
            throw OutputFileError("cannot write " + shown_ + ": " + error_text(e));
        }
        disarm_cleanup(slot_);
        slot_ = -1;
        temp_.clear();
        wide_temp_.clear();
    } else if (dest_fd_ >= 0) {
        try {
            copy_spool_to(dest_fd_);
        } catch (...) {
            abort();
            throw;
        }
        ::_close(fd_);
        fd_ = -1;
        if (dest_fd_ != 1) ::_close(dest_fd_);
        dest_fd_ = -1;
    } else {
        const int rc = ::_close(fd_);
        fd_ = -1;
        if (rc != 0) throw OutputFileError("cannot write " + shown_ + ": " + std::strerror(errno));
    }
    finished_ = true;
    for (void *h : held_) CloseHandle(h);
    held_.clear();
}

void OutputFile::abort() noexcept {
    if (finished_) return;
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    if (dest_fd_ > 2) ::_close(dest_fd_);
    dest_fd_ = -1;
    if (!wide_temp_.empty()) DeleteFileW(wide_temp_.c_str());
    disarm_cleanup(slot_);
    slot_ = -1;
    temp_.clear();
    wide_temp_.clear();
    finished_ = true;
    for (void *h : held_) CloseHandle(h);
    held_.clear();
}

void OutputFile::withdraw() noexcept {
    if (!finished_ || kind_ != Kind::replace || wide_target_.empty()) return;
    remove_regular(wide_target_);
}

namespace {

// A file by its volume's serial number and its index on the volume; a new
// file by its folder's and its name in upper case (names differing only in
// case are one file on Windows).
struct Identity {
    bool known = false;
    bool standard_output = false;
    DWORD volume = 0;
    uint64_t index = 0;
    std::wstring new_name;
    bool operator==(const Identity &o) const {
        if (!known || !o.known) return false;
        if (standard_output || o.standard_output) return standard_output == o.standard_output;
        return volume == o.volume && index == o.index && new_name == o.new_name;
    }
};

// What is at a wide path (links followed), when it is a file on a disk, or
// a folder when `folder`.
Identity identity_at(const std::wstring &w, bool folder) {
    Identity id;
    HANDLE h = open_attributes(w, false);
    if (h == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    if (!got || bool(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != folder) return id;
    id.known = true;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

Identity file_identity(const std::string &path) {
    if (!windows_device_name(path).empty()) return {};
    try {
        return identity_at(wide_path(path), false);
    } catch (const WideTextError &) {
        return {};
    }
}

Identity output_identity(const std::string &path) {
    Identity id;
    if (path == "-") {
        id.known = id.standard_output = true;
        return id;
    }
    if (!windows_device_name(path).empty()) return id;
    std::wstring w;
    try {
        w = wide_path(path);
    } catch (const WideTextError &) {
        return id;
    }
    if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return identity_at(w, false);
    const size_t cut = w.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut + 1 == w.size()) return id;
    id = identity_at(w.substr(0, cut + 1), true);
    if (!id.known) return id;
    id.new_name = w.substr(cut + 1);
    CharUpperBuffW(id.new_name.data(), DWORD(id.new_name.size()));
    return id;
}

}  // namespace

void refuse_same_files(const std::vector<std::pair<std::string, std::string>> &inputs,
                       const std::vector<std::pair<std::string, std::string>> &outputs) {
    same_files::refuse(inputs, outputs, output_identity, file_identity);
}

}  // namespace torvu::host
