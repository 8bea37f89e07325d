// SHA-256 of bytes and of files, as the hex digest that sha256sum prints.
// Batch manifests record it for every file they list, so that a re-run can
// tell a finished output from a truncated or replaced one.
//
// The hashing itself is libcrypto's (Linux) or the system's CNG (Windows).
//
//   Thread     a Sha256 object serves one thread at a time; objects share
//              nothing, and digest_file keeps no state between calls.
//   Real-time  no: the constructor allocates the library's hashing state;
//              finish_hex builds a string, and digest_file and digest_fd
//              read a file through a 64 KiB buffer they allocate.
//   Errors     the constructor, update and finish throw std::runtime_error
//              when the library fails (it has no SHA-256, say); digest_file
//              and digest_fd return false with its message instead.
//   Ownership  update reads the `size` bytes at `data` during the call and
//              keeps no pointer.
//   Units      sizes in bytes; a digest is 32 bytes, or 64 hex digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torvu::host {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const void *data, size_t size);
    std::array<uint8_t, 32> finish();  // the object is spent afterwards: no more update or finish
    std::string finish_hex();          // 64 lower-case hex digits

private:
    void *ctx_ = nullptr;  // the library's state: an EVP_MD_CTX, or a CNG hash handle
};

// Digest and size of a file's contents; false (and a message in `error`,
// when it is not null) when the file cannot be read, leaving `out` as it
// was.
struct FileDigest {
    std::string sha256;
    uint64_t bytes = 0;  // as many as were read
};
bool digest_file(const std::string &path, FileDigest &out, std::string *error = nullptr);
// The same for an open file, read from where it stands to its end; the
// caller keeps the descriptor (and closes it).
bool digest_fd(int fd, FileDigest &out, std::string *error = nullptr);

}  // namespace torvu::host
