// Which render path a plugin library runs: the x86-64 baseline (SSE2), the
// AVX2 path or the AVX-512 path, chosen once per library and process.
//
// The libraries are built for the baseline. Functions of the AVX2 path carry
// TORVU_AVX2 and those of the AVX-512 path TORVU_AVX512 (per-function
// targets, so no wider instruction can leak into baseline code through a
// shared inline function) and are called only when the choice below says
// the processor and the operating system support them. Every path computes
// the same IEEE operations in the same order (no FMA on any of them), so
// the choice changes the speed and never a bit of the output.
//
// The choice is made by `settle_simd_path` when a descriptor is built (no
// voice exists before that) and read by the render loops. It is a relaxed
// atomic: the first thread to settle it stores the choice by a
// compare-exchange (every thread would choose the same), so there is no
// lock and no data race, only that thread reports a refusal, and a read
// costs a plain load.
//
// The environment variable TORVU_SIMD, read once before the first
// descriptor, forces a path: "sse2", "avx2" or "avx512". Unset or empty, the
// widest path the machine runs is taken (AVX-512, then AVX2, then SSE2). A
// forced path the machine does not run, or a value that names no path, is
// refused: the library writes one line saying so to standard error and
// gives no descriptor, so the host reports that the plugin gave none
// instead of measuring or comparing another path than the one asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cpuid.h>

#define TORVU_AVX2 __attribute__((target("avx2")))
// AVX-512 F, BW, DQ and VL: 16 floats a register, 32 registers and the mask
// registers; FMA stays unused, as on the other paths.
#define TORVU_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace torvu::support {

enum simd_path_e : int {
    simd_refused = -1,  // TORVU_SIMD asked for what this machine does not run
    simd_undecided = 0,
    simd_sse2 = 1,    // x86-64 baseline
    simd_avx2 = 2,    // 256-bit integer and float vectors, no FMA
    simd_avx512 = 3,  // 512-bit vectors, masks, 32 registers (F, BW, DQ, VL), no FMA
};

// The name TORVU_SIMD uses for a path; "refused" or "undecided" otherwise.
inline const char *simd_path_name(int path) {
    switch (path) {
    case simd_sse2: return "sse2";
    case simd_avx2: return "avx2";
    case simd_avx512: return "avx512";
    case simd_refused: return "refused";
    default: return "undecided";
    }
}

namespace simd_detail {

// XCR0, the state components the operating system saves; 0 without OSXSAVE.
inline uint64_t os_saved_state() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if ((c & bit_OSXSAVE) == 0) return 0;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0u));
    return (uint64_t(xcr0_hi) << 32) | xcr0_lo;
}

// CPUID leaf 7, subleaf 0, register EBX; 0 where the leaf does not exist.
inline unsigned leaf7_ebx() {
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(7, 0, a, b, c, d);
    return b;
}

inline constexpr uint64_t xcr0_sse_avx = 0x6;     // XMM and YMM state (bits 1, 2)
inline constexpr uint64_t xcr0_avx512 = 0xE0;     // opmask, ZMM_Hi256, Hi16_ZMM (bits 5, 6, 7)

}  // namespace simd_detail

// AVX2 usable: the processor has AVX and AVX2, and the operating system
// saves the YMM registers across context switches (OSXSAVE, XCR0 bits 1, 2).
inline bool cpu_has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if ((c & bit_AVX) == 0) return false;
    const uint64_t xcr0 = simd_detail::os_saved_state();
    if ((xcr0 & simd_detail::xcr0_sse_avx) != simd_detail::xcr0_sse_avx) return false;
    return (simd_detail::leaf7_ebx() & bit_AVX2) != 0;
}

// AVX-512 usable: AVX2 as above, AVX-512 F, BW, DQ and VL, and the operating
// system saves the mask registers and all 32 ZMM registers (XCR0 bits 5, 6
// and 7 beside 1 and 2).
inline bool cpu_has_avx512() {
    if (!cpu_has_avx2()) return false;
    const uint64_t want = simd_detail::xcr0_sse_avx | simd_detail::xcr0_avx512;
    if ((simd_detail::os_saved_state() & want) != want) return false;
    const unsigned need = bit_AVX512F | bit_AVX512BW | bit_AVX512DQ | bit_AVX512VL;
    return (simd_detail::leaf7_ebx() & need) == need;
}

// The path for a TORVU_SIMD value (null or empty: none forced) on a machine
// that runs AVX2 and AVX-512 or not; simd_refused where the forced path
// cannot run here or the value names no path.
inline simd_path_e choose_simd_path(const char *forced, bool has_avx2, bool has_avx512) {
    if (forced == nullptr || *forced == '\0')
        return has_avx512 ? simd_avx512 : has_avx2 ? simd_avx2 : simd_sse2;
    if (std::strcmp(forced, "sse2") == 0) return simd_sse2;
    if (std::strcmp(forced, "avx2") == 0) return has_avx2 ? simd_avx2 : simd_refused;
    if (std::strcmp(forced, "avx512") == 0) return has_avx512 ? simd_avx512 : simd_refused;
    return simd_refused;
}

// The path this process should run, from TORVU_SIMD and the machine.
inline simd_path_e detect_simd_path() {
    return choose_simd_path(std::getenv("TORVU_SIMD"), cpu_has_avx2(), cpu_has_avx512());
}

// One per library (each plugin library compiles its own copy).
inline std::atomic<int> simd_path_choice{simd_undecided};

// Decides the path once; later calls only read it. False when TORVU_SIMD
// was refused: the caller then gives no descriptor. The thread that makes
// the decision writes the refusal's one line to standard error, naming
// `library` (the plugin's identifier).
inline bool settle_simd_path(const char *library) {
    int p = simd_path_choice.load(std::memory_order_relaxed);
    if (p == simd_undecided) {
        const char *forced = std::getenv("TORVU_SIMD");
        const int chosen = choose_simd_path(forced, cpu_has_avx2(), cpu_has_avx512());
        if (simd_path_choice.compare_exchange_strong(p, chosen, std::memory_order_relaxed)) {
            p = chosen;
            if (chosen == simd_refused) {
                const bool known = std::strcmp(forced, "avx2") == 0 || std::strcmp(forced, "avx512") == 0;
                std::fprintf(stderr,
                             known ? "%s: TORVU_SIMD=%s: this processor or its operating system does not "
                                     "run that path; no descriptor\n"
                                   : "%s: TORVU_SIMD=%s names no render path (sse2, avx2 or avx512); "
                                     "no descriptor\n",
                             library, forced);
            }
        }
    }
    return p != simd_refused;
}

// The settled path; the baseline until a descriptor has been built.
inline simd_path_e active_simd_path() {
    const int p = simd_path_choice.load(std::memory_order_relaxed);
    return p == simd_avx512 ? simd_avx512 : p == simd_avx2 ? simd_avx2 : simd_sse2;
}

}  // namespace torvu::support
