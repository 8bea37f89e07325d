// The export-table reader on files built here: tables repeated over the
// same symbols, huge name lists, long names and many sections must cost
// bounded time and memory, and a table beyond the bounds is reported as
// too large rather than read. The check of a library file before it is
// loaded: truncated copies of the real plugins, and headers that point
// beyond the file.
#include <gtest/gtest.h>

#include <plugin/export_table.h>
#include <plugin/plugin_library.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using torvu::host::export_names_in;
using torvu::host::ExportTableTooLarge;
using torvu::host::library_file_fault;
using torvu::host::library_file_fault_in;
using torvu::host::LibraryFormat;
using torvu::host::LoadError;
using torvu::host::LoadErrorKind;
using torvu::host::read_export_names;

#if defined(_WIN32)
constexpr LibraryFormat native_format = LibraryFormat::pe;
#else
constexpr LibraryFormat native_format = LibraryFormat::elf;
#endif

struct Bytes {
    std::vector<unsigned char> b;
    template <class T>
    void put(uint64_t at, T v) {
        if (b.size() < at + sizeof v) b.resize(at + sizeof v);
        std::memcpy(b.data() + at, &v, sizeof v);
    }
    void put_str(uint64_t at, const std::string &s) {
        if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1);
        std::memcpy(b.data() + at, s.data(), s.size());
        b[at + s.size()] = 0;
    }
};

std::string write_file(const std::string &name, const Bytes &f) {
    const auto path = std::filesystem::temp_directory_path() / ("torvu_exports_" + name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(f.b.data()), f.b.size());
    return path.string();
}

// An ELF64 file whose `tables` dynamic symbol tables all cover the same
// `symbols` defined global symbols, every one named zq_plugin_init.
Bytes elf(uint32_t tables, uint32_t symbols) {
    Bytes f;
    f.put<uint32_t>(0, 0x464C457F);  // 0x7F "ELF"
    f.put<uint8_t>(4, 2);            // 64-bit
    f.put<uint8_t>(5, 1);            // little-endian
    const uint64_t strtab = 64, symtab = 128;
    f.put_str(strtab + 1, "zq_plugin_init");
    for (uint32_t i = 1; i <= symbols; ++i) {
        const uint64_t e = symtab + 24ull * i;
        f.put<uint32_t>(e, 1);       // name
        f.put<uint8_t>(e + 4, 0x12); // global function
        f.put<uint16_t>(e + 6, 1);   // defined
    }
    const uint64_t shoff = symtab + 24ull * (symbols + 1);
    f.put<uint64_t>(0x28, shoff);
    f.put<uint16_t>(0x3A, 64);
    f.put<uint16_t>(0x3C, static_cast<uint16_t>(tables + 1));
    f.put<uint32_t>(shoff + 4, 3);  // header 0: the string table
    f.put<uint64_t>(shoff + 24, strtab);
    for (uint32_t t = 1; t <= tables; ++t) {
        const uint64_t h = shoff + 64ull * t;
        f.put<uint32_t>(h + 4, 11);  // SHT_DYNSYM
        f.put<uint64_t>(h + 24, symtab);
        f.put<uint64_t>(h + 32, 24ull * (symbols + 1));
        f.put<uint32_t>(h + 40, 0);  // its strings: header 0
        f.put<uint64_t>(h + 56, 24);
    }
    return f;
}

// A PE32+ file with `sections` sections (the first maps the whole file at
// address 0) and an export directory of `names` entries; name i is
// `name_of(i)`.
template <class NameOf>
Bytes pe(uint32_t sections, uint32_t names, NameOf name_of) {
    Bytes f;
    f.put<uint16_t>(0, 0x5A4D);      // "MZ"
    f.put<uint32_t>(0x3C, 0x40);
    f.put<uint32_t>(0x40, 0x00004550);  // "PE\0\0"
    f.put<uint16_t>(0x46, static_cast<uint16_t>(sections));
    f.put<uint16_t>(0x54, 240);      // optional header size
    f.put<uint16_t>(0x58, 0x20B);    // PE32+
    const uint64_t sec = 0x58 + 240;
    const uint64_t dir = sec + 40ull * sections;
    f.put<uint32_t>(0x58 + 112, static_cast<uint32_t>(dir));  // export directory address
    const uint64_t list = dir + 40;
    f.put<uint32_t>(dir + 24, names);
    f.put<uint32_t>(dir + 32, static_cast<uint32_t>(list));
    uint64_t text = list + 4ull * names;
    std::string last;
    uint64_t last_at = 0;
    for (uint32_t i = 0; i < names; ++i) {
        const std::string n = name_of(i);
        if (n != last || i == 0) {
            last = n;
            last_at = text;
            f.put_str(text, n);
            text += n.size() + 1;
        }
        f.put<uint32_t>(list + 4ull * i, static_cast<uint32_t>(last_at));
    }
    for (uint32_t s = 1; s < sections; ++s) {  // far away from the file
        f.put<uint32_t>(sec + 40ull * s + 8, 0x1000);
        f.put<uint32_t>(sec + 40ull * s + 12, 0x40000000u + 0x1000u * s);
    }
    f.put<uint32_t>(sec + 8, static_cast<uint32_t>(f.b.size()));  // section 0: the whole file
    f.put<uint32_t>(sec + 16, static_cast<uint32_t>(f.b.size()));
    return f;
}

double seconds_for(const std::function<void()> &fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ExportTable, RepeatedElfTablesGiveEachNameOnce) {
    const auto path = write_file("elf_small", elf(3, 2));
    EXPECT_EQ(read_export_names(path), std::vector<std::string>{"zq_plugin_init"});
}

TEST(ExportTable, PeNamesAreReadAndSorted) {
    const auto path = write_file("pe_small", pe(2, 3, [](uint32_t i) {
        return std::vector<std::string>{"zq_plugin_init", "b_init", "a_init"}[i];
    }));
    EXPECT_EQ(read_export_names(path), (std::vector<std::string>{"a_init", "b_init", "zq_plugin_init"}));
}

// Each case must be refused as too large, and quickly.
TEST(ExportTable, HostileTablesAreRefusedAsTooLarge) {
    struct Case {
        const char *name;
        Bytes file;
    };
    const std::string long_name(5000, 'x');
    const std::string page_name(4096, 'y');
    const std::vector<Case> cases = {
        // 3,000 tables over the same 2,000 symbols: 6 million entries.
        {"elf_repeated_tables", elf(3000, 2000)},
        // 100,000 names of 4,096 bytes each (all at one address).
        {"pe_many_long_names", pe(1, 100000, [&](uint32_t) { return page_name; })},
        {"pe_name_too_long", pe(1, 1, [&](uint32_t) { return long_name; })},
        {"pe_too_many_names", pe(1, 70000, [](uint32_t i) { return "n" + std::to_string(i); })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write_file(c.name, c.file);
        const double s = seconds_for([&] { EXPECT_THROW(read_export_names(path), ExportTableTooLarge); });
        EXPECT_LT(s, 20.0);
    }
}

// 65,535 sections and 20,000 names: every name's address is looked up in
// the section table, which must not cost names x sections.
TEST(ExportTable, ManySectionsAreSearchedNotScanned) {
    const auto path = write_file("pe_sections", pe(65535, 20000, [](uint32_t i) { return "f" + std::to_string(i) + "_init"; }));
    std::vector<std::string> names;
    const double s = seconds_for([&] { names = read_export_names(path); });
    EXPECT_EQ(names.size(), 20000u);
    EXPECT_LT(s, 20.0);
}

// --- truncated libraries ------------------------------------------------------

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> prefix(const std::vector<unsigned char> &f, size_t n) {
    return std::vector<unsigned char>(f.begin(), f.begin() + std::ptrdiff_t(std::min(n, f.size())));
}

struct RealPlugin {
    const char *label;
    const char *path;
};

const RealPlugin real_plugins[] = {
    {"osc_voice_1b", TORVU_OSC_VOICE_1B_PATH},
    {"test_template_1", TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH},
};

// A whole library has nothing missing; each cut gives the first part its
// headers say the file lacks. Lengths of 0 and -1 count from the end. Which
// segment a cut of 3000 bytes reaches depends on the build's layout (the
// sanitizer builds' first segment is larger), so it is named loosely.
TEST(LibraryFile, TruncatedCopiesOfThePluginsNameWhatIsMissing) {
    struct Cut {
        int64_t length;
        const char *elf;  // what the fault says, for an ELF and a PE file
        const char *pe;
    };
    const Cut cuts[] = {
        {40, "truncated: the ELF header needs 64 bytes, the file has 40",
         "truncated: the DOS header needs 64 bytes, the file has 40"},
        {64, "truncated: the program header table ends at byte ", "truncated: the PE header ends at byte "},
        {300, "truncated: the program header table ends at byte ", "truncated: the optional header ends at byte "},
        {1000, "truncated: segment 0 ends at byte ", "truncated: the header block (SizeOfHeaders) ends at byte "},
        {3000, "truncated: segment ", "truncated: section 0 (.text) ends at byte "},
        {-1, "truncated: the section header table ends at byte ", nullptr},
        {0, "", ""},
    };
    for (const RealPlugin &p : real_plugins) {
        const auto whole = file_bytes(p.path);
        ASSERT_GT(whole.size(), 10000u) << p.path;
        for (const Cut &c : cuts) {
            const char *want = native_format == LibraryFormat::elf ? c.elf : c.pe;
            if (!want) continue;
            const size_t n = c.length > 0 ? size_t(c.length) : size_t(int64_t(whole.size()) + c.length);
            SCOPED_TRACE(std::string(p.label) + ", first " + std::to_string(n) + " bytes");
            const std::string fault = library_file_fault_in(prefix(whole, n), native_format);
            if (!*want) {
                EXPECT_EQ(fault, "");
                continue;
            }
            EXPECT_EQ(fault.rfind(want, 0), 0u) << fault;
            if (n >= 64) EXPECT_NE(fault.find(" of a " + std::to_string(n) + "-byte file"), std::string::npos) << fault;
        }
    }
}

// Every cut of an ELF library is found (its section headers come last);
// a cut of a PE library is found up to the end of its last section's raw
// data. What is found once stays found in every shorter copy, and a cut
// the check finds no fault in loads. The export reader reads only inside
// every copy, and what it finds are the library's names or their first
// bytes up to the end of the copy.
TEST(LibraryFile, EveryCutIsFoundAndTheExportsReadInsideTheCopy) {
    for (const RealPlugin &p : real_plugins) {
        SCOPED_TRACE(p.label);
        const auto whole = file_bytes(p.path);
        const auto names = export_names_in(whole);
        ASSERT_FALSE(names.empty());
        size_t found_last = 0;
        bool whole_from = false;  // a cut at or after here was not found
        for (size_t n = 6; n < whole.size(); n += 97) {
            const auto cut = prefix(whole, n);
            const std::string fault = library_file_fault_in(cut, native_format);
            if (!fault.empty()) {
                EXPECT_FALSE(whole_from) << "first " << n << " bytes: " << fault << " after a shorter cut passed";
                found_last = n;
            } else {
                whole_from = true;
            }
            for (const auto &name : export_names_in(cut)) {
                const bool named = std::find(names.begin(), names.end(), name) != names.end();
                const bool cut_short = std::any_of(names.begin(), names.end(), [&](const std::string &full) {
                    return full.rfind(name, 0) == 0;
                });
                EXPECT_TRUE(named || cut_short) << "first " << n << " bytes: \"" << name << "\"";
            }
        }
        if (native_format == LibraryFormat::elf) EXPECT_FALSE(whole_from);
        EXPECT_GT(found_last, whole.size() / 2);
    }
}

// Headers whose offsets and sizes point beyond the file, or whose sums
// pass 2^64 or 2^32: each is found and named, none read outside the file
// (a sanitizer build sees that).
TEST(LibraryFile, HostileHeadersAreFoundWithoutReadingOutside) {
    const auto elf_head = [](uint16_t phnum) {
        Bytes f;
        f.put<uint32_t>(0, 0x464C457F);
        f.put<uint8_t>(4, 2);
        f.put<uint8_t>(5, 1);
        f.put<uint16_t>(0x10, 3);   // ET_DYN
        f.put<uint16_t>(0x12, 62);  // x86-64
        f.put<uint64_t>(0x20, 64);  // program headers right after the header
        f.put<uint16_t>(0x36, 56);
        f.put<uint16_t>(0x38, phnum);
        f.b.resize(64 + 56ull * phnum);
        return f;
    };
    const auto pe_head = [](uint16_t nsec) {
        Bytes f;
        f.put<uint16_t>(0, 0x5A4D);
        f.put<uint32_t>(0x3C, 0x40);
        f.put<uint32_t>(0x40, 0x00004550);
        f.put<uint16_t>(0x44, 0x8664);
        f.put<uint16_t>(0x46, nsec);
        f.put<uint16_t>(0x54, 240);
        f.put<uint16_t>(0x58, 0x20B);
        f.b.resize(0x58 + 240 + 40ull * nsec);
        f.put<uint32_t>(0x58 + 60, uint32_t(f.b.size()));  // SizeOfHeaders
        return f;
    };
    struct Case {
        const char *label;
        Bytes file;
        LibraryFormat format;
        std::string fault;
    };
    std::vector<Case> cases;
    {
        Bytes f = elf_head(2);
        f.put<uint64_t>(64 + 56 + 8, 100);            // segment 1 at byte 100 ...
        f.put<uint64_t>(64 + 56 + 32, 4096);          // ... of 4096 bytes
        cases.push_back({"elf_segment_beyond_the_end", f, LibraryFormat::elf,
                         "truncated: segment 1 ends at byte 4196 of a 176-byte file"});
    }
    {
        Bytes f = elf_head(1);
        f.put<uint64_t>(64 + 8, UINT64_MAX - 10);
        f.put<uint64_t>(64 + 32, 100);
        cases.push_back({"elf_segment_past_2_64", f, LibraryFormat::elf,
                         "truncated: segment 0 ends beyond byte 18446744073709551615 of a 120-byte file"});
    }
    {
        Bytes f = elf_head(1);
        f.put<uint64_t>(64 + 8, 50);
        f.put<uint64_t>(64 + 32, 0);  // nothing read from the file
        cases.push_back({"elf_empty_segment_anywhere", f, LibraryFormat::elf, ""});
    }
    {
        Bytes f = elf_head(0);
        f.put<uint64_t>(0x20, 1000);
        f.put<uint16_t>(0x38, 65535);
        cases.push_back({"elf_program_headers_beyond_the_end", f, LibraryFormat::elf,
                         "truncated: the program header table ends at byte 3670960 of a 64-byte file"});
    }
    {
        Bytes f = elf_head(0);
        f.put<uint64_t>(0x28, UINT64_MAX - 64);
        f.put<uint16_t>(0x3A, 64);
        f.put<uint16_t>(0x3C, 2);
        cases.push_back({"elf_section_headers_past_2_64", f, LibraryFormat::elf,
                         "truncated: the section header table ends beyond byte 18446744073709551615 of a "
                         "64-byte file"});
    }
    {
        // Two section headers: the dynamic symbols inside the file, their
        // names beyond it.
        Bytes f = elf_head(0);
        f.put<uint64_t>(0x28, 64);
        f.put<uint16_t>(0x3A, 64);
        f.put<uint16_t>(0x3C, 2);
        f.put<uint32_t>(64 + 4, 11);      // SHT_DYNSYM
        f.put<uint64_t>(64 + 24, 0);
        f.put<uint64_t>(64 + 32, 48);
        f.put<uint32_t>(64 + 40, 1);      // its names: section 1
        f.put<uint64_t>(64 + 56, 24);
        f.put<uint32_t>(128 + 4, 3);      // SHT_STRTAB
        f.put<uint64_t>(128 + 24, 150);
        f.put<uint64_t>(128 + 32, 50);
        f.b.resize(192);
        cases.push_back({"elf_names_beyond_the_end", f, LibraryFormat::elf,
                         "truncated: section 1 (the dynamic symbols' names) ends at byte 200 of a 192-byte file"});
        f.put<uint64_t>(64 + 32, 1000);
        cases.push_back({"elf_symbols_beyond_the_end", f, LibraryFormat::elf,
                         "truncated: section 0 (the dynamic symbols) ends at byte 1000 of a 192-byte file"});
    }
    {
        Bytes f = elf_head(1);
        f.put<uint16_t>(0x10, 2);  // ET_EXEC: the loader refuses it without mapping it
        f.put<uint64_t>(64 + 32, 1 << 20);
        cases.push_back({"elf_executable_left_to_the_loader", f, LibraryFormat::elf, ""});
    }
    {
        Bytes f = pe_head(2);
        f.put<char>(0x58 + 240 + 40, '.');
        f.put<char>(0x58 + 240 + 41, 'r');
        f.put<uint32_t>(0x58 + 240 + 40 + 16, 0x1000);  // section 1: 4096 bytes ...
        f.put<uint32_t>(0x58 + 240 + 40 + 20, 0x200);   // ... from byte 512
        cases.push_back({"pe_section_beyond_the_end", f, LibraryFormat::pe,
                         "truncated: section 1 (.r) ends at byte 4608 of a 408-byte file"});
        f.put<uint32_t>(0x58 + 240 + 40 + 16, 0xFFFFFFFF);
        f.put<uint32_t>(0x58 + 240 + 40 + 20, 0xFFFFFFFF);
        cases.push_back({"pe_section_past_2_32", f, LibraryFormat::pe,
                         "truncated: section 1 (.r) ends at byte 8589934590 of a 408-byte file"});
    }
    {
        Bytes f = pe_head(0);
        f.put<uint16_t>(0x46, 65535);
        cases.push_back({"pe_section_table_beyond_the_end", f, LibraryFormat::pe,
                         "truncated: the section table ends at byte 2621728 of a 328-byte file"});
    }
    {
        Bytes f = pe_head(0);
        f.put<uint32_t>(0x3C, 0xFFFFFFF0);
        cases.push_back({"pe_header_beyond_the_end", f, LibraryFormat::pe,
                         "truncated: the PE header ends at byte 4294967304 of a 328-byte file"});
    }
    {
        Bytes f = pe_head(0);
        f.put<uint16_t>(0x54, 0xFFFF);
        cases.push_back({"pe_optional_header_beyond_the_end", f, LibraryFormat::pe,
                         "truncated: the optional header ends at byte 65623 of a 328-byte file"});
    }
    {
        Bytes f = pe_head(0);
        f.put<uint32_t>(0x58 + 60, 0x10000);
        cases.push_back({"pe_size_of_headers_beyond_the_end", f, LibraryFormat::pe,
                         "truncated: the header block (SizeOfHeaders) ends at byte 65536 of a 328-byte file"});
    }
    {
        Bytes f = pe_head(0);
        f.put<uint32_t>(0x40, 0x12345678);  // no "PE": an MS-DOS program, the loader's to refuse
        cases.push_back({"pe_without_signature_left_to_the_loader", f, LibraryFormat::pe, ""});
    }
    cases.push_back({"pe_file_of_an_elf_check", pe_head(1), LibraryFormat::elf, ""});
    cases.push_back({"elf_file_of_a_pe_check", elf_head(1), LibraryFormat::pe, ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(library_file_fault_in(c.file.b, c.format), c.fault);
        // The file on disk is read as the bytes in memory are.
        EXPECT_EQ(library_file_fault(write_file(c.label, c.file), c.format), c.fault);
    }
}

// The loader is never given a truncated library: opening one throws a
// load error that names the file and what is missing.
TEST(LibraryFile, OpeningATruncatedLibraryIsALoadError) {
    const auto whole = file_bytes(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH);
    Bytes cut;
    cut.b = prefix(whole, 3000);
#if defined(_WIN32)
    const std::string path = write_file("cut_short.dll", cut);
#else
    const std::string path = write_file("cut_short.so", cut);
#endif
    for (bool bind_now : {false, true}) {
        try {
            torvu::host::Library::open(path, torvu::host::Library::Options{bind_now});
            ADD_FAILURE() << "opened";
        } catch (const LoadError &e) {
            EXPECT_EQ(e.kind(), LoadErrorKind::truncated);
            EXPECT_EQ(std::string(e.what()), path + ": " + library_file_fault_in(cut.b, native_format));
            EXPECT_NE(std::string(e.what()).find("of a 3000-byte file"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
