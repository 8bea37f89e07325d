/*
 * Computes SHA-256 through one of two system backends chosen at compile time, CNG on Windows and
 * libcrypto elsewhere, behind the same constructor, update and finish. Each object owns one
 * library context in ctx_, created ready for data, fed by update in any number of pieces and
 * closed once by finish. finish_hex and the two file functions sit on top and are shared by both
 * backends. digest_file and digest_fd turn the runtime_error thrown below them into a false return
 * with a message.
 */
#include "sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <common/wide_path.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <unistd.h>
#endif

namespace torvu::host {

// The hashing is the system's (CNG on Windows) or libcrypto's, which use
// the processor's SHA instructions where it has them.
#if defined(_WIN32)

namespace {

// The SHA-256 provider, opened once for the process and kept open: opening
// one is slow, and a handle serves every thread.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        // A failed open is stored as null and, the static being initialised once, never retried:
        // each later call throws too.
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    if (!provider) throw std::runtime_error("SHA-256: the system's hashing provider cannot be opened");
    return provider;
}

}  // namespace

Sha256::Sha256() {
    BCRYPT_HASH_HANDLE h = nullptr;
    // With a null buffer and zero length for the hash object, CNG allocates that memory itself,
    // and BCryptDestroyHash releases it.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256_provider(), &h, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256: cannot start a hash");
    ctx_ = h;
}

Sha256::~Sha256() {
    if (ctx_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}

void Sha256::update(const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        // ULONG has 32 bits, so a larger size_t would be cut by the cast. Pieces of at most 1 GiB
        // avoid that: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG n = size > 0x40000000 ? ULONG(0x40000000) : ULONG(size);
        if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_), const_cast<PUCHAR>(p), n, 0)))
            throw std::runtime_error("SHA-256: the system's hashing failed");
        p += n;
        size -= n;
    }
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_), out.data(), ULONG(out.size()), 0)))
        throw std::runtime_error("SHA-256: the system's hashing failed");
    return out;
}

#else

namespace {

// The algorithm, looked up once for the process: a lookup per hash would
// take the library's lock every time. Kept until the process ends.
const EVP_MD *sha256_md() {
    static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("SHA-256: libcrypto has no SHA256");
    return md;
}

}  // namespace

Sha256::Sha256() {
    const EVP_MD *md = sha256_md();
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (!c || EVP_DigestInit_ex(c, md, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null, which covers a failed allocation.
        EVP_MD_CTX_free(c);
        throw std::runtime_error("SHA-256: cannot start a hash");
    }
    ctx_ = c;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256::update(const void *data, size_t size) {
    if (size > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, size) != 1)
        throw std::runtime_error("SHA-256: libcrypto's hashing failed");
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), out.data(), &n) != 1 || n != out.size())
        throw std::runtime_error("SHA-256: libcrypto's hashing failed");
    return out;
}

#endif

std::string Sha256::finish_hex() {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : finish()) {
        // High nibble first: 0xa7 becomes "a7", and 0x05 keeps its leading zero as "05".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool digest_file(const std::string &path, FileDigest &out, std::string *error) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(open_for_reading(path), std::fclose);
    if (!f) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    try {
        Sha256 h;
        uint64_t n = 0;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 16]);
        for (;;) {
            const size_t got = std::fread(buf.get(), 1, size_t(1) << 16, f.get());
            h.update(buf.get(), got);
            n += got;
            // fread comes up short only at the end or on an error, told apart by ferror below. A
            // file of exactly 65536 bytes takes a second read of 0 bytes, which update ignores.
            if (got < (size_t(1) << 16)) break;
        }
        if (std::ferror(f.get())) {
            if (error) *error = "read error";
            return false;
        }
        // finish_hex may still throw, but then nothing has been assigned, so `out` is untouched on
        // every failure.
        out.sha256 = h.finish_hex();
        out.bytes = n;
        return true;
    } catch (const std::runtime_error &e) {
        if (error) *error = e.what();
        return false;
    }
}

bool digest_fd(int fd, FileDigest &out, std::string *error) {
    constexpr size_t chunk = size_t(1) << 16;
    try {
        Sha256 h;
        uint64_t n = 0;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
        for (;;) {
#if defined(_WIN32)
            const int got = ::_read(fd, buf.get(), unsigned(chunk));
#else
            const ssize_t got = ::read(fd, buf.get(), chunk);
#endif
            // A signal interrupted the read before it delivered data; reading again loses nothing.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                if (error) *error = std::strerror(errno);
                return false;
            }
            // Unlike fread, read may return fewer bytes than asked before the end, as from a pipe,
            // so only 0 ends the loop.
            if (got == 0) break;
            h.update(buf.get(), size_t(got));
            n += uint64_t(got);
        }
        out.sha256 = h.finish_hex();
        out.bytes = n;
        return true;
    } catch (const std::runtime_error &e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace torvu::host
