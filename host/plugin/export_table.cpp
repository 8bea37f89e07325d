/*
 * Parses ELF and PE images by hand to answer two questions: which names a library exports, and
 * whether its headers promise bytes the file does not hold. For names, read_export_names loads the
 * file and hands it to export_names_in, whose two parsers share an ExportReader that gathers names
 * and counts down a budget. For missing bytes, library_file_fault and library_file_fault_in wrap
 * the input in a ByteSource, so the same checks run on a file or a buffer. The first path throws
 * when a limit is passed; the second returns a sentence about the first gap it meets.
 */
#include "export_table.h"

#include <common/wide_path.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace torvu::host {

namespace {

// Subtracts only once `off` is known to lie within the file, so a huge offset taken from a header
// cannot wrap past the check: in a 10-byte file, 4 bytes at 8 fail because 10 - 8 < 4. On false
// `out` keeps its value, which is why callers start from 0 and sometimes ignore the result. memcpy
// is used because a field may sit at any alignment.
template <class T>
bool read_at(const std::vector<unsigned char> &f, uint64_t off, T &out) {
    if (off > f.size() || f.size() - off < sizeof(T)) return false;
    std::memcpy(&out, f.data() + off, sizeof(T));
    return true;
}

// What one reading may look at, far above any real library.
constexpr uint64_t max_export_file = uint64_t(256) << 20;
constexpr size_t max_export_names = 65536;
constexpr size_t max_name_length = 4096;
constexpr uint64_t max_symbol_entries = uint64_t(1) << 20;
constexpr uint64_t max_name_bytes = uint64_t(1) << 26;

// The distinct names found so far, and what is left of the budget.
struct ExportReader {
    const std::vector<unsigned char> &f;
    // The set drops duplicates and keeps the names sorted, so the result needs no further work.
    std::set<std::string> names;
    uint64_t entries_left = max_symbol_entries;
    // Charged for repeated names as well: they cost reading time although the set does not grow.
    uint64_t bytes_left = max_name_bytes;

    void count_entry() {
        // The old value is compared, so exactly max_symbol_entries calls pass and the next one
        // throws.
        if (entries_left-- == 0) throw ExportTableTooLarge();
    }

    // The NUL-terminated name at `off` (cut at the end of the file).
    void add_name(uint64_t off) {
        // An offset past the end is pulled back to the end, which gives an empty name instead of a
        // pointer outside the buffer.
        if (off >= f.size()) off = f.size();
        const size_t avail = f.size() - static_cast<size_t>(off);
        // One byte more than the limit, to tell a name of 4096 bytes plus its NUL (n is 4096,
        // accepted) from a longer one (no NUL in 4097 bytes, so n is 4097 and it throws).
        const size_t look = avail < max_name_length + 1 ? avail : max_name_length + 1;
        const unsigned char *const begin = f.data() + off;
        const unsigned char *const end = std::find(begin, begin + look, static_cast<unsigned char>(0));
        const size_t n = static_cast<size_t>(end - begin);
        if (n > max_name_length || n > bytes_left)
            throw ExportTableTooLarge();
        // Cannot wrap, as n was just checked against what is left.
        bytes_left -= n;
        names.emplace(reinterpret_cast<const char *>(begin), n);
        // Tested after the insertion, because only then is it known whether the name was new.
        if (names.size() > max_export_names) throw ExportTableTooLarge();
    }
};

// ELF64 little-endian: the defined global/weak symbols of .dynsym.
void elf_exports(ExportReader &r) {
    const auto &f = r.f;
    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0;
    if (!read_at(f, 0x28, shoff) || !read_at(f, 0x3A, shentsize) || !read_at(f, 0x3C, shnum)) return;
    // The fields read below reach up to byte 64 of a section header; a smaller entry would run
    // into its neighbour.
    if (shentsize < 64) return;
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t(i) * shentsize;
        uint32_t type = 0, link = 0;
        uint64_t off = 0, size = 0, entsize = 0;
        if (!read_at(f, sh + 4, type) || type != 11 /* SHT_DYNSYM */) continue;
        read_at(f, sh + 24, off);
        read_at(f, sh + 32, size);
        read_at(f, sh + 40, link);
        read_at(f, sh + 56, entsize);
        uint64_t stroff = 0;
        // `link` is the index of the section that holds the names, and 24 is the place of the file
        // offset in its header. Requiring 24 bytes an entry covers the symbol fields read below
        // and rules out 0, with which the loop would not advance.
        if (!read_at(f, shoff + uint64_t(link) * shentsize + 24, stroff) || entsize < 24) continue;
        for (uint64_t s = off; s + entsize <= off + size && s + entsize <= f.size(); s += entsize) {
            // Counted before the symbol is filtered, so undefined symbols and several headers over
            // one table also use up the budget.
            r.count_entry();
            uint32_t name = 0;
            unsigned char st_info = 0;
            uint16_t shndx = 0;
            read_at(f, s, name);
            read_at(f, s + 4, st_info);
            read_at(f, s + 6, shndx);
            // The binding is the upper half of the byte: 0x12 gives 1, global; 2 is weak.
            const unsigned bind = st_info >> 4;
            if (shndx == 0 || (bind != 1 && bind != 2) || name == 0) continue;  // undefined or local
            // The symbol stores its name as an offset into the string table, not into the file.
            r.add_name(stroff + name);
        }
    }
}

// PE32+: the names of the export directory.
void pe_exports(ExportReader &r) {
    const auto &f = r.f;
    uint32_t pe = 0;
    if (!read_at(f, 0x3C, pe)) return;
    uint32_t sig = 0;
    // The bytes "PE" and two NULs, read as a little-endian number.
    if (!read_at(f, pe, sig) || sig != 0x00004550) return;
    uint16_t nsec = 0, optsize = 0, magic = 0;
    read_at(f, uint64_t(pe) + 6, nsec);
    read_at(f, uint64_t(pe) + 20, optsize);
    const uint64_t opt = uint64_t(pe) + 24;
    read_at(f, opt, magic);
    // The data directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one;
    // the export directory is the first of them.
    const uint64_t dirs = opt + (magic == 0x20B ? 112 : 96);
    uint32_t exp_rva = 0;
    if (!read_at(f, dirs, exp_rva) || exp_rva == 0) return;

    // The section table, sorted by address once, so that each address is
    // found by a binary search.
    struct Section {
        uint32_t vaddr, span, rawptr;
    };
    std::vector<Section> secs;
    const uint64_t sec = opt + optsize;
    for (uint16_t i = 0; i < nsec; ++i) {
        uint32_t vsize = 0, vaddr = 0, rawsize = 0, rawptr = 0;
        const uint64_t h = sec + uint64_t(i) * 40;
        // A section table cut short ends the loop, and the sections read so far are still used.
        if (!read_at(f, h + 8, vsize)) break;
        read_at(f, h + 12, vaddr);
        read_at(f, h + 16, rawsize);
        read_at(f, h + 20, rawptr);
        // The raw size is padded and the size in memory may include a zero-filled tail, so either
        // can be the larger; an address covered by one of them is accepted.
        secs.push_back({vaddr, std::max(vsize, rawsize), rawptr});
    }
    std::sort(secs.begin(), secs.end(), [](const Section &a, const Section &b) { return a.vaddr < b.vaddr; });
    auto rva_to_off = [&](uint32_t rva, uint64_t &off) {
        // Finds the first section that starts after `rva`; the one before it is the only
        // candidate. With a section at 0x1000, span 0x800 and raw data at 0x400, address 0x1234 is
        // 0x234 into it and gives offset 0x634.
        auto it = std::upper_bound(secs.begin(), secs.end(), rva,
                                   [](uint32_t v, const Section &s) { return v < s.vaddr; });
        if (it == secs.begin()) return false;
        --it;
        if (uint64_t(rva) - it->vaddr >= it->span) return false;
        off = uint64_t(it->rawptr) + (rva - it->vaddr);
        return true;
    };
    uint64_t ed = 0;
    if (!rva_to_off(exp_rva, ed)) return;
    uint32_t nnames = 0, names_rva = 0;
    read_at(f, ed + 24, nnames);
    read_at(f, ed + 32, names_rva);
    uint64_t names = 0;
    if (!rva_to_off(names_rva, names)) return;
    for (uint32_t i = 0; i < nnames; ++i) {
        r.count_entry();
        uint32_t nrva = 0;
        uint64_t noff = 0;
        // The first entry that cannot be followed ends the list; the names before it are kept.
        if (!read_at(f, names + 4ull * i, nrva) || !rva_to_off(nrva, noff)) break;
        r.add_name(noff);
    }
}

}  // namespace

// --- whole files ------------------------------------------------------------

namespace {

// A file's bytes, read at offsets as they are needed: the headers of a
// library are a few hundred bytes, the library may be large.
class ByteSource {
public:
    explicit ByteSource(uint64_t size) : size_(size) {}
    virtual ~ByteSource() = default;
    uint64_t size() const { return size_; }
    // The `n` bytes at `off`; false when they are not all in the file.
    virtual bool read(uint64_t off, void *out, size_t n) = 0;
    template <class T>
    bool at(uint64_t off, T &out) {
        return read(off, &out, sizeof out);
    }

private:
    uint64_t size_;
};

// Borrows the buffer, which must outlive the source.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(const std::vector<unsigned char> &f) : ByteSource(f.size()), f_(f) {}
    bool read(uint64_t off, void *out, size_t n) override {
        if (off > f_.size() || f_.size() - off < n) return false;
        std::memcpy(out, f_.data() + off, n);
        return true;
    }

private:
    const std::vector<unsigned char> &f_;
};

class FileSource : public ByteSource {
public:
    FileSource(std::ifstream &in, uint64_t size) : ByteSource(size), in_(in) {}
    bool read(uint64_t off, void *out, size_t n) override {
        if (off > size() || size() - off < n) return false;
        // A short read leaves the stream in a failed state, in which seeking and reading would
        // fail from then on.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(off));
        in_.read(static_cast<char *>(out), static_cast<std::streamsize>(n));
        // The size was taken earlier, so a file that has shrunk since shows up here as a short
        // count.
        return in_.gcount() == static_cast<std::streamsize>(n);
    }

private:
    std::ifstream &in_;
};

// "a 3000-byte file", "an 8000-byte file", "an 11000-byte file".
std::string of_a_file(uint64_t size) {
    const std::string n = std::to_string(size);
    const size_t lead = n.size() % 3 == 0 ? 3 : n.size() % 3;  // digits said before the first "thousand"
    // A leading 8 is spoken with a vowel at any length; 11 and 18 only when they form the whole
    // leading group. So 11000 takes "an", while 1100 has the lead 1 and takes "a".
    const bool vowel = n[0] == '8' || (lead == 2 && (n.compare(0, 2, "11") == 0 || n.compare(0, 2, "18") == 0));
    return std::string(vowel ? "an " : "a ") + n + "-byte file";
}

// The first byte after `off` + `n`, or nothing when it would pass 2^64.
std::string end_text(uint64_t off, uint64_t n) {
    if (n > UINT64_MAX - off) return "beyond byte " + std::to_string(UINT64_MAX);
    return "at byte " + std::to_string(off + n);
}

// Compares by subtraction so that off + n cannot wrap. Offset 8192 with 4096 bytes in a file of
// 3000 fails at the first test.
bool ends_inside(uint64_t off, uint64_t n, uint64_t size) { return off <= size && size - off >= n; }

std::string truncated(const std::string &what, uint64_t off, uint64_t n, uint64_t size) {
    return "truncated: " + what + " ends " + end_text(off, n) + " of " + of_a_file(size);
}

// `count` entries of `entsize` bytes: their bytes, or UINT64_MAX when the
// product passes 2^64.
uint64_t table_bytes(uint64_t count, uint64_t entsize) {
    // The test for 0 comes first because it guards the division. A saturated result then fails
    // ends_inside instead of passing as a small table.
    return entsize != 0 && count > UINT64_MAX / entsize ? UINT64_MAX : count * entsize;
}

// Checks in order of dependence: each table is proved to lie inside the file before its entries
// are read, so the results of `at` need no test. Empty means either that nothing is missing or
// that the file is of a kind not judged here.
std::string elf_fault(ByteSource &f) {
    const uint64_t size = f.size();
    unsigned char ident[6] = {};
    // The literal is split because E is a hex digit and would otherwise be taken into the \x
    // escape.
    if (!f.read(0, ident, sizeof ident) || std::memcmp(ident, "\x7f" "ELF", 4) != 0) return {};
    if (ident[4] != 2 || ident[5] != 1) return {};  // not ELF64 little-endian: the loader refuses it
    if (size < 64)
        return "truncated: the ELF header needs 64 bytes, the file has " + std::to_string(size);
    uint16_t type = 0, machine = 0, phentsize = 0, phnum = 0, shentsize = 0, shnum = 0;
    uint64_t phoff = 0, shoff = 0;
    f.at(0x10, type);
    f.at(0x12, machine);
    f.at(0x20, phoff);
    f.at(0x28, shoff);
    f.at(0x36, phentsize);
    f.at(0x38, phnum);
    f.at(0x3A, shentsize);
    f.at(0x3C, shnum);
    if (type != 3 /* ET_DYN */ || machine != 62 /* EM_X86_64 */) return {};

    // The loader reads the program headers and maps every segment.
    if (phnum > 0) {
        if (phentsize != 56) return {};  // the loader refuses it
        if (!ends_inside(phoff, uint64_t(phnum) * 56, size))
            return truncated("the program header table", phoff, uint64_t(phnum) * 56, size);
        for (uint16_t i = 0; i < phnum; ++i) {
            uint64_t off = 0, filesz = 0;
            f.at(phoff + 56ull * i + 8, off);
            f.at(phoff + 56ull * i + 32, filesz);
            // A segment without file bytes maps nothing from the file, so its offset does not
            // matter.
            if (filesz != 0 && !ends_inside(off, filesz, size))
                return truncated("segment " + std::to_string(i), off, filesz, size);
        }
    }

    // The export reader reads the section headers, the dynamic symbols and
    // their names.
    if (shnum == 0 || shentsize < 64) return {};
    const uint64_t table = table_bytes(shnum, shentsize);
    if (!ends_inside(shoff, table, size)) return truncated("the section header table", shoff, table, size);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t(i) * shentsize;
        uint32_t stype = 0, link = 0;
        uint64_t off = 0, bytes = 0;
        f.at(sh + 4, stype);
        if (stype != 11 /* SHT_DYNSYM */) continue;
        f.at(sh + 24, off);
        f.at(sh + 32, bytes);
        f.at(sh + 40, link);
        if (!ends_inside(off, bytes, size))
            return truncated("section " + std::to_string(i) + " (the dynamic symbols)", off, bytes, size);
        // Such a link names no section header, so there is no string table to check.
        if (link >= shnum) continue;
        const uint64_t strs = shoff + uint64_t(link) * shentsize;
        uint32_t ltype = 0;
        f.at(strs + 4, ltype);
        // A section of this type takes no space in the file, whatever its size field says.
        if (ltype == 8 /* SHT_NOBITS */) continue;
        f.at(strs + 24, off);
        f.at(strs + 32, bytes);
        if (!ends_inside(off, bytes, size))
            return truncated("section " + std::to_string(link) + " (the dynamic symbols' names)", off, bytes, size);
    }
    return {};
}

// A section's name from its 8 bytes, printable characters only.
std::string pe_section_name(const char (&raw)[8]) {
    std::string name;
    for (char c : raw) {
        // A name of full length has no NUL; the loop then ends with the array.
        if (c == 0) break;
        name += c > 0x20 && c < 0x7F ? c : '?';
    }
    return name;
}

std::string pe_fault(ByteSource &f) {
    const uint64_t size = f.size();
    char mz[2] = {};
    if (!f.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return {};
    if (size < 64) return "truncated: the DOS header needs 64 bytes, the file has " + std::to_string(size);
    uint32_t pe = 0, sig = 0;
    f.at(0x3C, pe);
    // Four bytes of signature and a 20-byte file header.
    if (!ends_inside(pe, 24, size)) return truncated("the PE header", pe, 24, size);
    f.at(pe, sig);
    if (sig != 0x00004550) return {};  // an MS-DOS program or worse: the loader refuses it
    uint16_t nsec = 0, optsize = 0;
    f.at(uint64_t(pe) + 6, nsec);
    f.at(uint64_t(pe) + 20, optsize);
    const uint64_t opt = uint64_t(pe) + 24;
    if (!ends_inside(opt, optsize, size)) return truncated("the optional header", opt, optsize, size);
    uint32_t headers = 0;
    // SizeOfHeaders takes bytes 60 to 63 of the optional header, so a shorter header does not have
    // it.
    if (optsize >= 64 && f.at(opt + 60, headers) && headers > size)
        return truncated("the header block (SizeOfHeaders)", 0, headers, size);
    const uint64_t sec = opt + optsize;
    if (!ends_inside(sec, 40ull * nsec, size)) return truncated("the section table", sec, 40ull * nsec, size);
    for (uint16_t i = 0; i < nsec; ++i) {
        const uint64_t h = sec + 40ull * i;
        char raw[8] = {};
        uint32_t rawsize = 0, rawptr = 0;
        f.read(h, raw, sizeof raw);
        f.at(h + 16, rawsize);
        f.at(h + 20, rawptr);
        // A section of uninitialised data has no raw bytes, and its pointer is then not looked at.
        if (rawsize != 0 && !ends_inside(rawptr, rawsize, size))
            return truncated("section " + std::to_string(i) + " (" + pe_section_name(raw) + ")", rawptr, rawsize, size);
    }
    return {};
}

std::string fault_of(ByteSource &f, LibraryFormat format) {
    return format == LibraryFormat::elf ? elf_fault(f) : pe_fault(f);
}

}  // namespace

std::string library_file_fault(const std::string &path, LibraryFormat format) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(native_path(path), ec);
    // A file that cannot be examined also gives empty, so an empty result does not promise that it
    // can be opened.
    if (ec) return {};
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in) return {};
    FileSource f(in, size);
    return fault_of(f, format);
}

std::string library_file_fault_in(const std::vector<unsigned char> &file, LibraryFormat format) {
    MemorySource f(file);
    return fault_of(f, format);
}

std::vector<std::string> read_export_names(const std::string &path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(native_path(path), ec);
    if (ec) return {};
    // Tested before the read, so that an oversized file is never brought into memory.
    if (size > max_export_file) throw ExportTableTooLarge();
    std::ifstream in(native_path(path), std::ios::binary);
    // The stream-buffer iterators take the bytes as they are, without skipping white space. A
    // stream that did not open gives an empty vector, and so no names.
    const std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return export_names_in(f);
}

std::vector<std::string> export_names_in(const std::vector<unsigned char> &f) {
    if (f.size() > max_export_file) throw ExportTableTooLarge();
    ExportReader r{f, {}};
    // The magic bytes choose the parser, not the platform, so either kind can be read on either
    // system.
    if (f.size() >= 4 && f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F')
        elf_exports(r);
    else if (f.size() >= 2 && f[0] == 'M' && f[1] == 'Z')
        pe_exports(r);
    return std::vector<std::string>(r.names.begin(), r.names.end());
}

}  // namespace torvu::host
