// The export-table reader on files built here: tables repeated over the
// same symbols, huge name lists, long names and many sections must cost
// bounded time and memory, and a table beyond the bounds is reported as
// too large rather than read.
#include <gtest/gtest.h>

#include <plugin/export_table.h>
#include <plugin/plugin_library.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using torvu::host::ExportTableTooLarge;
using torvu::host::read_export_names;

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

}  // namespace
