// Paths and text between the program's UTF-8 and the UTF-16 of the Windows
// API: every path and argument is UTF-8 inside zqhost, and turned into
// UTF-16 where it meets a W function (CreateFileW, LoadLibraryExW,
// CreateProcessW), in a form that is not limited to 260 characters.
//
// native_path() is portable: the path as std::filesystem and the file
// streams take it (the UTF-8 bytes on POSIX, the long UTF-16 form on
// Windows), so that `std::ifstream in(native_path(p))` opens what the user
// named on both.
//
// Thread: any; the functions only read their arguments (and, on Windows,
// the current folder). Real-time: no (they allocate). Ownership: every
// result is a new string.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace torvu::host {

// Text that is not valid UTF-8 (or UTF-16) where a path or an argument was
// expected.
//   Thread     any; a value like std::runtime_error.
class WideTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#if defined(_WIN32)

// UTF-8 to UTF-16. Throws WideTextError for bytes that are not UTF-8 (an
// overlong form, a lone surrogate, a cut sequence).
inline std::wstring utf8_to_wide(const std::string &s) {
    if (s.empty()) return {};
    if (s.size() > size_t(INT32_MAX)) throw WideTextError("text too long for the Windows API");
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) throw WideTextError("not valid UTF-8: " + s);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
    return w;
}

// UTF-16 to UTF-8. A file name may hold an unpaired surrogate, which has no
// UTF-8 form: it becomes U+FFFD, so that the name can still be shown.
inline std::string wide_to_utf8(const std::wstring &w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

#endif

// The reserved device name that a Windows path names, upper case ("NUL",
// "CON", "CONOUT$", "COM1", "LPT3", ...), or "" when it names none: a
// path whose last part is one of them, in any case, with or without an
// extension or trailing spaces ("nul", "NUL.wav", "C:\dir\nul"), and every
// path in the device namespace "\\.\NAME" (NAME as it is written). Portable
// so that it can be tested anywhere; only Windows gives such names a meaning.
inline std::string windows_device_name(const std::string &path) {
    const auto upper = [](std::string s) {
        for (char &c : s)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return s;
    };
    if (path.size() > 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
        path[2] == '.' && (path[3] == '\\' || path[3] == '/')) {
        const std::string rest = path.substr(4);
        const std::string known = windows_device_name(rest);
        return known.empty() ? rest : known;
    }
    const size_t cut = path.find_last_of("\\/:");
    std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::string whole = upper(base);
    if (whole == "CONIN$" || whole == "CONOUT$") return whole;
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    base = upper(base);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return base;
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
        base[3] >= '1' && base[3] <= '9')
        return base;
    return "";
}

#if defined(_WIN32)

// A path for the W functions: absolute, '\' between its parts, and in the
// "\\?\" form that lifts the limit of 260 characters ("\\?\UNC\server\share"
// for a network path). A path already in the "\\?\" or "\\.\" form, and a
// reserved device name (windows_device_name), are left as they are, but in
// UTF-16. Throws WideTextError for a path that is not UTF-8.
inline std::wstring wide_path(const std::string &path) {
    std::wstring w = utf8_to_wide(path);
    if (w.empty()) return w;
    const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (w.size() >= 4 && sep(w[0]) && sep(w[1]) && (w[2] == L'?' || w[2] == L'.') && sep(w[3])) return w;
    if (!windows_device_name(path).empty()) return w;
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return w;
    full.resize(n);
    if (full.size() >= 2 && sep(full[0]) && sep(full[1])) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && sep(full[2])) return L"\\\\?\\" + full;
    return full;
}

// What wide_path gives, shown to a person again: UTF-8, without the "\\?\"
// prefix ("\\server\share" for "\\?\UNC\server\share").
inline std::string shown_path(const std::wstring &w) {
    if (w.compare(0, 8, L"\\\\?\\UNC\\") == 0) return "\\\\" + wide_to_utf8(w.substr(8));
    if (w.compare(0, 4, L"\\\\?\\") == 0) return wide_to_utf8(w.substr(4));
    return wide_to_utf8(w);
}

// The path as std::filesystem and the file streams take it.
inline std::filesystem::path native_path(const std::string &path) { return std::filesystem::path(wide_path(path)); }

#else

inline std::filesystem::path native_path(const std::string &path) { return std::filesystem::path(path); }

#endif

// Opens a file for reading in binary mode, by its UTF-16 name on Windows,
// and not inherited by child processes (a batch's worker started meanwhile
// would hold it open, and on Windows no other file could then be moved over
// it). nullptr with errno set when it cannot be opened (EINVAL for a name
// that is not UTF-8).
//   Ownership  the caller's: close it with std::fclose.
inline std::FILE *open_for_reading(const std::string &path) {
#if defined(_WIN32)
    try {
        return ::_wfopen(wide_path(path).c_str(), L"rbN");
    } catch (const WideTextError &) {
        errno = EINVAL;
        return nullptr;
    }
#else
    return std::fopen(path.c_str(), "rbe");
#endif
}

}  // namespace torvu::host
