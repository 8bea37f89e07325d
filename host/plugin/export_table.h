// Reading the names a shared library exports straight from its file (ELF
// .dynsym, PE export directory), without loading it: how zqhost tells what
// a library offers, and that it offers nothing else.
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

}  // namespace torvu::host
