// SHA-256 of bytes and of files, as the hex digest that sha256sum prints.
// Batch manifests record it for every file they list, so that a re-run can
// tell a finished output from a truncated or replaced one.
//
// Threads:   one Sha256 is used by one thread at a time; separate objects
//            and digest_file calls run on any threads at once.
// Real time: Sha256's constructor and update() neither allocate nor block;
//            finish_hex() allocates its string; digest_file reads a file.
// Ownership: update() reads `data` during the call only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torvu::host {

class Sha256 {
public:
    Sha256();
    void update(const void *data, size_t size);  // `size` bytes, any count, any number of calls
    std::array<uint8_t, 32> finish();  // the object is spent afterwards
    std::string finish_hex();          // 64 lower-case hex digits

private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t fill_ = 0;
    uint64_t length_ = 0;  // bytes so far
};

// Digest and size of a file's contents; false (and a message in `error`,
// when given) when the file cannot be read, `out` then left as it was.
struct FileDigest {
    std::string sha256;  // 64 lower-case hex digits
    uint64_t bytes = 0;
};
bool digest_file(const std::string &path, FileDigest &out, std::string *error = nullptr);

}  // namespace torvu::host
