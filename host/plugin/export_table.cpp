#include "export_table.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace torvu::host {

namespace {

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
    std::set<std::string> names;
    uint64_t entries_left = max_symbol_entries;
    uint64_t bytes_left = max_name_bytes;

    void count_entry() {
        if (entries_left-- == 0) throw ExportTableTooLarge();
    }

    // The NUL-terminated name at `off` (cut at the end of the file).
    void add_name(uint64_t off) {
        if (off >= f.size()) off = f.size();
        const size_t avail = f.size() - static_cast<size_t>(off);
        const size_t look = avail < max_name_length + 1 ? avail : max_name_length + 1;
        const unsigned char *const begin = f.data() + off;
        const unsigned char *const end = std::find(begin, begin + look, static_cast<unsigned char>(0));
        const size_t n = static_cast<size_t>(end - begin);
        if (n > max_name_length || n > bytes_left)
            throw ExportTableTooLarge();
        bytes_left -= n;
        names.emplace(reinterpret_cast<const char *>(begin), n);
        if (names.size() > max_export_names) throw ExportTableTooLarge();
    }
};

// ELF64 little-endian: the defined global/weak symbols of .dynsym.
void elf_exports(ExportReader &r) {
    const auto &f = r.f;
    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0;
    if (!read_at(f, 0x28, shoff) || !read_at(f, 0x3A, shentsize) || !read_at(f, 0x3C, shnum)) return;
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
        if (!read_at(f, shoff + uint64_t(link) * shentsize + 24, stroff) || entsize < 24) continue;
        for (uint64_t s = off; s + entsize <= off + size && s + entsize <= f.size(); s += entsize) {
            r.count_entry();
            uint32_t name = 0;
            unsigned char st_info = 0;
            uint16_t shndx = 0;
            read_at(f, s, name);
            read_at(f, s + 4, st_info);
            read_at(f, s + 6, shndx);
            const unsigned bind = st_info >> 4;
            if (shndx == 0 || (bind != 1 && bind != 2) || name == 0) continue;  // undefined or local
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
    if (!read_at(f, pe, sig) || sig != 0x00004550) return;
    uint16_t nsec = 0, optsize = 0, magic = 0;
    read_at(f, uint64_t(pe) + 6, nsec);
    read_at(f, uint64_t(pe) + 20, optsize);
    const uint64_t opt = uint64_t(pe) + 24;
    read_at(f, opt, magic);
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
        if (!read_at(f, h + 8, vsize)) break;
        read_at(f, h + 12, vaddr);
        read_at(f, h + 16, rawsize);
        read_at(f, h + 20, rawptr);
        secs.push_back({vaddr, std::max(vsize, rawsize), rawptr});
    }
    std::sort(secs.begin(), secs.end(), [](const Section &a, const Section &b) { return a.vaddr < b.vaddr; });
    auto rva_to_off = [&](uint32_t rva, uint64_t &off) {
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
        if (!read_at(f, names + 4ull * i, nrva) || !rva_to_off(nrva, noff)) break;
        r.add_name(noff);
    }
}

}  // namespace

std::vector<std::string> read_export_names(const std::string &path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
    if (ec) return {};
    if (size > max_export_file) throw ExportTableTooLarge();
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    const std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return export_names_in(f);
}

std::vector<std::string> export_names_in(const std::vector<unsigned char> &f) {
    if (f.size() > max_export_file) throw ExportTableTooLarge();
    ExportReader r{f, {}};
    if (f.size() >= 4 && f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F')
        elf_exports(r);
    else if (f.size() >= 2 && f[0] == 'M' && f[1] == 'Z')
        pe_exports(r);
    return std::vector<std::string>(r.names.begin(), r.names.end());
}

}  // namespace torvu::host
