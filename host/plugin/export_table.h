// Reading a shared library's headers and the names it exports straight from
// its file (ELF .dynsym, PE export directory), without loading it: how
// zqhost tells what a library offers, that it offers nothing else, and
// that the file holds every byte the system's loader will map.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace torvu::host {

// An export table beyond what any real library holds (see read_export_names).
class ExportTableTooLarge : public std::runtime_error {
public:
    ExportTableTooLarge() : std::runtime_error("export table too large to read") {}
};

// Reads the export table of an ELF shared object or a PE DLL from disk:
// the distinct names, sorted; empty when the file cannot be read or parsed.
// Files over 256 MiB, more than 65536 distinct names, names over 4096
// bytes, or more than 2^20 symbol entries or 2^26 bytes of names to look at
// (many tables over the same symbols, say) throw ExportTableTooLarge, so
// that a hostile file costs bounded time and memory.
//   Thread     any thread, alongside any other call: no shared state.
//   Real-time  no: reads the whole file into memory.
//   Ownership  keeps nothing; the file is closed on return.
//   Units      `path` is UTF-8 (also on Windows).
std::vector<std::string> read_export_names(const std::string &path);
// The same for the bytes of a whole file already in memory (for the fuzz
// target and the tests).
//   Thread     any thread, alongside any other call.
//   Real-time  no: allocates the names.
//   Ownership  reads `file` during the call only.
//   Units      bytes; over 256 MiB throws ExportTableTooLarge.
std::vector<std::string> export_names_in(const std::vector<unsigned char> &file);

// What is missing from a library file that its headers say it holds, as
// "truncated: segment 2 ends at byte 12288 of a 3000-byte file"; empty
// when nothing is. The loader maps a library's segments from the file, and
// a page of a mapping beyond the file's end faults (SIGBUS) when it is
// read, so a truncated library is refused before it is mapped.
//   elf  an ELF64 x86-64 shared object: its header, the program header
//        table and every segment's bytes (p_offset + p_filesz), the
//        section header table, and the dynamic symbols and their names
//        (what read_export_names reads).
//   pe   a PE file: the DOS, PE and optional headers, the section table
//        and every section's raw data.
// A file of another kind (no magic number, another class, machine or type)
// gives empty: the loader refuses it without mapping it.
//   Thread     any thread, alongside any other call: no shared state.
//   Real-time  no: reads the file.
//   Ownership  keeps nothing; the file is closed on return.
//   Units      `path` is UTF-8 (also on Windows); offsets in bytes.
enum class LibraryFormat { elf, pe };
std::string library_file_fault(const std::string &path, LibraryFormat format);
// The same for the bytes of a whole file already in memory.
std::string library_file_fault_in(const std::vector<unsigned char> &file, LibraryFormat format);

}  // namespace torvu::host
