// Which render path a plugin library runs: the x86-64 baseline (SSE2) or
// the AVX2 path, chosen once per library and process.
//
// The libraries are built for the baseline. Functions of the AVX2 path carry
// TORVU_AVX2 (a per-function target, so no AVX2 instruction can leak into
// baseline code through a shared inline function) and are called only when
// the choice below says the processor and the operating system support them.
// Both paths compute the same IEEE operations in the same order, so the
// choice changes the speed and never a bit of the output.
//
// The choice is made by `settle_simd_path` when a descriptor is built (no
// voice exists before that) and read by the render loops. It is a relaxed
// atomic: every thread that settles it stores the same value, so there is
// no lock and no data race, and a read costs a plain load.
//
// Setting the environment variable TORVU_SIMD to "sse2" before the first
// descriptor request forces the baseline path, so tests and users can
// compare the two. It is read once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <cpuid.h>

#define TORVU_AVX2 __attribute__((target("avx2")))

namespace torvu::support {

enum simd_path_e : int {
    simd_undecided = 0,
    simd_sse2 = 1,  // x86-64 baseline
    simd_avx2 = 2,  // 256-bit integer and float vectors, no FMA
};

// AVX2 usable: the processor has AVX and AVX2, and the operating system
// saves the YMM registers across context switches (OSXSAVE, XCR0 bits 1, 2).
inline bool cpu_has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!osxsave || !avx) return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0u));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;  // XMM and YMM state
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

// The path this process should run: AVX2 where usable, unless TORVU_SIMD
// asks for the baseline.
inline simd_path_e detect_simd_path() {
    const char *forced = std::getenv("TORVU_SIMD");
    if (forced != nullptr && std::strcmp(forced, "sse2") == 0) return simd_sse2;
    return cpu_has_avx2() ? simd_avx2 : simd_sse2;
}

// One per library (each plugin library compiles its own copy).
inline std::atomic<int> simd_path_choice{simd_undecided};

// Decides the path once; later calls only read it.
inline void settle_simd_path() {
    if (simd_path_choice.load(std::memory_order_relaxed) == simd_undecided)
        simd_path_choice.store(detect_simd_path(), std::memory_order_relaxed);
}

// The settled path; the baseline until a descriptor has been built.
inline simd_path_e active_simd_path() {
    const int p = simd_path_choice.load(std::memory_order_relaxed);
    return p == simd_avx2 ? simd_avx2 : simd_sse2;
}

}  // namespace torvu::support
