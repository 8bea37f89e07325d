// Output buffers that catch a write of any distance outside a block.
//
// The block's 2 * n floats sit between two areas of guard floats, and the
// whole lies between two inaccessible pages. On the tight side the guard
// floats end (or start) right at the inaccessible area, so a plugin that writes a little
// outside its block changes a guard float the validator can report, and one
// that writes further faults there, which the child process running
// the check reports as a write outside the block (crash_report.h). Every
// check renders with the end tight; `render.no_overrun` renders a second
// pass with the start tight.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvu::host::validate {

constexpr uint32_t kGuardTag = 0x7FC0FFEEu;  // quiet NaN, payload 0x00FFEE
constexpr size_t kGuardFloats = 256;         // per side: room for 128 frames

enum class GuardSide { end, start };

class GuardedBuffer {
public:
    GuardedBuffer();
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // Places a block of `floats` floats, each set to the bits `fill`, with
    // kGuardFloats guard floats on either side, tight against the page on
    // `side`. `frames` and `rate` only name the block in a fault report.
    // Returns the block's first float.
    float *place(size_t floats, GuardSide side, uint32_t fill, uint32_t frames, float rate);
    float *block() const { return block_; }

    // The first changed guard float: 0 when all are intact, k > 0 for the
    // k-th float after the block, -k for the k-th float before it.
    long first_changed_guard() const;
    size_t changed_guards() const;

    // In a signal or exception handler: when `addr` lies on a guard page
    // of a live buffer, writes "float K after|before the block of N frames
    // at R Hz" into `out` and returns true. Async-signal-safe.
    static bool describe_fault(const void *addr, char *out, size_t cap);

private:
    void reserve(size_t floats);
    void release();

    unsigned char *base_ = nullptr;  // start of the inaccessible area before the body
    size_t page_ = 0;                // bytes of each inaccessible area
    size_t body_bytes_ = 0;
    float *block_ = nullptr;
    size_t floats_ = 0;
    uint32_t frames_ = 0;
    float rate_ = 0.0f;
    int slot_ = -1;  // in the table that describe_fault reads
};

}  // namespace torvu::host::validate
