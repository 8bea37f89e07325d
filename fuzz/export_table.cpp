// The export-table reader (ELF and PE) over any bytes, and the check of a
// library file before it is loaded (both formats). Beyond not crashing
// or reading outside the file (AddressSanitizer), what it returns must be
// names of the file: distinct, sorted, none longer than 4096 bytes, at most
// 65536 of them, each a NUL-free run of the file's bytes that ends at a NUL
// or at the end of the file. The only refusal allowed is "export table too
// large to read"; libFuzzer's own limits (-rss_limit_mb, -timeout) catch a
// reading that costs too much. The file check finds nothing, or says what
// is truncated.
#include <plugin/export_table.h>
#include <plugin/plugin_library.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, const std::string &name) {
    std::fprintf(stderr, "export table check failed: %s (name of %zu bytes)\n", what, name.size());
    std::abort();
}

// Whether `name` occurs in the file followed by a NUL or the file's end.
bool occurs_terminated(const std::vector<unsigned char> &f, const std::string &name) {
    auto from = f.begin();
    for (;;) {
        const auto at = std::search(from, f.end(), name.begin(), name.end(),
                                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
        if (at == f.end()) return false;
        const auto end = at + std::ptrdiff_t(name.size());
        if (end == f.end() || *end == 0) return true;
        from = at + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<unsigned char> file(data, data + size);
    for (const auto format : {torvu::host::LibraryFormat::elf, torvu::host::LibraryFormat::pe}) {
        const std::string fault = torvu::host::library_file_fault_in(file, format);
        if (!fault.empty() && fault.rfind("truncated: ", 0) != 0) fail("a file fault that is not a truncation", fault);
    }
    std::vector<std::string> names;
    try {
        names = torvu::host::export_names_in(file);
    } catch (const torvu::host::ExportTableTooLarge &) {
        return 0;
    }
    if (names.size() > 65536) fail("more than 65536 names", {});
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &n = names[i];
        if (n.size() > 4096) fail("a name over 4096 bytes", n);
        if (n.find('\0') != std::string::npos) fail("a name holds a NUL", n);
        if (i > 0 && !(names[i - 1] < n)) fail("names not sorted and distinct", n);
        if (size <= 65536 && !occurs_terminated(file, n)) fail("a name that is not in the file", n);
    }
    return 0;
}
