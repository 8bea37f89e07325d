/*
 * Maps one region as inaccessible area, writable body, inaccessible area, and lays a block inside
 * the body with tagged guard floats around it. The caller runs place, lets the plugin write, then
 * asks first_changed_guard or changed_guards; both read through block_ unchecked, so a block must
 * have been placed. When a write faults instead, describe_fault finds the buffer through a fixed
 * table that constructors fill and destructors clear.
 */
#include "guarded_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace torvu::host::validate {

namespace {

// Bytes of inaccessible memory on each side: reserved, never committed,
// room for a stray write 64k floats (32k frames) away.
constexpr size_t kGuardBytes = 256 * 1024;

// Live buffers, for the fault handler: it may run on any thread at any
// moment, so it only reads this fixed table of atomics.
constexpr int kSlots = 256;
std::atomic<const GuardedBuffer *> g_live[kSlots];

int take_slot(const GuardedBuffer *b) {
    for (int i = 0; i < kSlots; ++i) {
        // A failed exchange overwrites `expect` with the slot's occupant, so it starts as null
        // again for each slot. The exchange also keeps two threads from taking the same one.
        const GuardedBuffer *expect = nullptr;
        if (g_live[i].compare_exchange_strong(expect, b)) return i;
    }
    return -1;  // not described in a fault report, still guarded
}

size_t page_size() {
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Decimal digits of v into out; returns the new end.
char *put_uint(char *out, char *end, unsigned long long v) {
    // Digits come out lowest first, so they are gathered here and copied backwards; the largest
    // 64-bit value has 20. The do loop runs once even for 0, which prints as "0".
    char tmp[24];
    int n = 0;
    do tmp[n++] = static_cast<char>('0' + v % 10), v /= 10; while (v && n < 24);
    while (n && out < end) *out++ = tmp[--n];
    return out;
}
char *put_str(char *out, char *end, const char *s) {
    while (*s && out < end) *out++ = *s++;
    return out;
}

}  // namespace

// Protection works by whole pages, so the guard size is rounded up: with 4096-byte pages, 262144
// stays 262144. Nothing is mapped until the first place.
GuardedBuffer::GuardedBuffer() : page_((kGuardBytes + page_size() - 1) / page_size() * page_size()) {
    slot_ = take_slot(this);
}

GuardedBuffer::~GuardedBuffer() {
    // Leaves the table before the memory goes, so that a later lookup does not find a dead object.
    if (slot_ >= 0) g_live[slot_].store(nullptr);
    release();
}

void GuardedBuffer::release() {
    if (!base_) return;
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    // The length must be the one that was mapped, so body_bytes_ may change only after the
    // release.
    munmap(base_, 2 * page_ + body_bytes_);
#endif
    base_ = nullptr;
    block_ = nullptr;
}

void GuardedBuffer::reserve(size_t floats) {
    const size_t need = (floats + 2 * kGuardFloats) * sizeof(float);
    // A smaller block reuses the mapping, which therefore only grows.
    if (base_ && need <= body_bytes_) return;
    release();
    const size_t unit = page_size();
    // Rounded up to whole pages, at least four. With 4096-byte pages, 8192 floats need (8192 +
    // 512) * 4 = 34816 bytes and get nine pages, 36864.
    body_bytes_ = (std::max<size_t>(need, 4 * unit) + unit - 1) / unit * unit;
    const size_t total = 2 * page_ + body_bytes_;
#if defined(_WIN32)
    // Reserved address space faults on access; only the body is committed.
    void *p = VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS);
    if (!p) throw std::bad_alloc();
    base_ = static_cast<unsigned char *>(p);
    if (!VirtualAlloc(base_ + page_, body_bytes_, MEM_COMMIT, PAGE_READWRITE)) {
        VirtualFree(base_, 0, MEM_RELEASE);
        base_ = nullptr;
        throw std::bad_alloc();
    }
#else
    void *p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char *>(p);
    if (mprotect(base_ + page_, body_bytes_, PROT_READ | PROT_WRITE) != 0) {
        munmap(base_, total);
        // body_bytes_ already holds the new size here, so the null base_ is what makes the next
        // reserve map again.
        base_ = nullptr;
        throw std::bad_alloc();
    }
#endif
}

float *GuardedBuffer::place(size_t floats, GuardSide side, uint32_t fill, uint32_t frames,
                            float rate) {
    reserve(floats);
    float *body = reinterpret_cast<float *>(base_ + page_);
    const size_t body_floats = body_bytes_ / sizeof(float);
    // With a 16384-byte body (4096 floats) and a block of 1024, the end side puts the block at
    // float 2816 and its trailing guards at 3840 to 4095, right up to the inaccessible area.
    float *b = side == GuardSide::start ? body + kGuardFloats
                                        : body + body_floats - kGuardFloats - floats;
    float tag, fill_f;
    std::memcpy(&tag, &kGuardTag, sizeof tag);
    std::memcpy(&fill_f, &fill, sizeof fill_f);
    std::fill(b - kGuardFloats, b, tag);
    std::fill(b, b + floats, fill_f);
    std::fill(b + floats, b + floats + kGuardFloats, tag);
    frames_ = frames;
    rate_ = rate;
    floats_ = floats;
    block_ = b;
    return b;
}

long GuardedBuffer::first_changed_guard() const {
    uint32_t bits;
    // The nearest changed float on either side; after the block first.
    for (size_t k = 0; k < kGuardFloats; ++k) {
        // Compared as bits, since a NaN is unequal even to itself as a float.
        std::memcpy(&bits, block_ + floats_ + k, sizeof bits);
        if (bits != kGuardTag) return static_cast<long>(k + 1);
    }
    for (size_t k = 0; k < kGuardFloats; ++k) {
        std::memcpy(&bits, block_ - 1 - k, sizeof bits);
        if (bits != kGuardTag) return -static_cast<long>(k + 1);
    }
    return 0;
}

size_t GuardedBuffer::changed_guards() const {
    size_t n = 0;
    uint32_t bits;
    for (size_t k = 0; k < kGuardFloats; ++k) {
        std::memcpy(&bits, block_ + floats_ + k, sizeof bits);
        n += bits != kGuardTag;
        std::memcpy(&bits, block_ - 1 - k, sizeof bits);
        n += bits != kGuardTag;
    }
    return n;
}

bool GuardedBuffer::describe_fault(const void *addr, char *out, size_t cap) {
    const auto a = reinterpret_cast<uintptr_t>(addr);
    for (int i = 0; i < kSlots; ++i) {
        const GuardedBuffer *b = g_live[i].load();
        if (!b || !b->base_ || !b->block_) continue;
        const auto lo = reinterpret_cast<uintptr_t>(b->base_);
        const auto body_end = lo + b->page_ + b->body_bytes_;
        // A fault inside the body is no overrun of this buffer, so only the two outer areas match.
        const bool before = a >= lo && a < lo + b->page_;
        const bool after = a >= body_end && a < body_end + b->page_;
        if (!before && !after) continue;
        const auto first = reinterpret_cast<uintptr_t>(b->block_);
        const auto end = first + b->floats_ * sizeof(float);
        // One byte is kept for the terminator, so `cap` must be at least 1; text that does not fit
        // is cut.
        char *o = out, *e = out + cap - 1;
        o = put_str(o, e, "float ");
        // Counts from 1 both ways. After the block, byte offsets 0 to 3 give 1. Before it, the + 3
        // rounds up, so distances 1 to 4 give 1 and 5 to 8 give 2. On the tight side the guard
        // floats take 1 to 256, so the first float that faults is 257.
        o = put_uint(o, e, after ? (a - end) / sizeof(float) + 1 : (first - a + 3) / sizeof(float));
        o = put_str(o, e, after ? " after" : " before");
        o = put_str(o, e, " the block of ");
        o = put_uint(o, e, b->frames_);
        o = put_str(o, e, " frames at ");
        o = put_uint(o, e, static_cast<unsigned long long>(b->rate_));
        o = put_str(o, e, " Hz (an inaccessible page)");
        *o = 0;
        return true;
    }
    return false;
}

}  // namespace torvu::host::validate
