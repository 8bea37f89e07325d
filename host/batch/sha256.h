// SHA-256 of bytes and of files, as the hex digest that sha256sum prints.
// Batch manifests record it for every file they list, so that a re-run can
// tell a finished output from a truncated or replaced one.
//
//   Thread     a Sha256 object serves one thread at a time; objects share
//              nothing, and digest_file keeps no state between calls.
//   Real-time  update and finish allocate nothing; finish_hex builds a
//              string, and digest_file and digest_fd read a file through
//              a 64 KiB buffer they allocate: not on the audio thread.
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
    void update(const void *data, size_t size);
    std::array<uint8_t, 32> finish();  // the object is spent afterwards: no more update or finish
    std::string finish_hex();          // 64 lower-case hex digits

private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t fill_ = 0;
    uint64_t length_ = 0;  // bytes so far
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
