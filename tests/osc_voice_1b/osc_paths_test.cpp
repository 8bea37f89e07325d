// The pipelined render loops (baseline, AVX2, AVX-512) and the loaded library
// against the plain step-by-step loop, bit for bit: every output float and
// every field of the voice record after every block (NaN as NaN, see
// same_floats).
//
// Voices are set up through the loaded library (note-on, modulation,
// block preparation), so the records hold what a host really produces; each
// block is then rendered by the library and, from copies of the record taken
// before the block, by the loops of the render header that this processor
// runs. The program also runs with TORVU_SIMD forcing each narrower path,
// which puts the library on it.
#include <gtest/gtest.h>

#include <osc_render.h>
#include <support/simd_path.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "osc_harness.h"

namespace {

using namespace osc_test;
namespace osc = torvu::plugins::osc_voice_1b;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

using render_fn = void (*)(osc_voice_s *, float *, uint32_t);

struct Path {
    const char *name;
    render_fn render;
    torvu::support::simd_path_e needs;
};

const Path paths[] = {
    {"pipelined baseline", osc::render_pipelined_sse2, torvu::support::simd_sse2},
    {"pipelined avx2", osc::render_pipelined_avx2, torvu::support::simd_avx2},
    {"pipelined avx512", osc::render_pipelined_avx512, torvu::support::simd_avx512},
};

bool runs_here(torvu::support::simd_path_e p) {
    using namespace torvu::support;
    return p == simd_sse2 || (p == simd_avx2 && cpu_has_avx2()) || (p == simd_avx512 && cpu_has_avx512());
}

// Floats compared bit for bit, except that any NaN equals any NaN: when both
// operands of an addition or multiplication are NaN, the processor keeps
// the NaN of the first, and which operand comes first is the compiler's
// choice for these commutative operations, so NaN signs and payloads may
// differ between two compilations of the same arithmetic.
bool same_floats(const float *a, const float *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bits(a[i]) != bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

// The voice records after the common head: floats, and the two noise
// generator states, which must match exactly.
bool same_records(const void *a, const void *b) {
    osc_voice_s x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x.noise_state_a != y.noise_state_a || x.noise_state_b != y.noise_state_b) return false;
    const auto floats = [](const osc_voice_s &v, size_t from) {
        return reinterpret_cast<const float *>(reinterpret_cast<const char *>(&v) + from);
    };
    constexpr size_t head = ZQ_VOICE_HEAD_SIZE, noise = offsetof(osc_voice_s, noise_state_a);
    constexpr size_t after_noise = offsetof(osc_voice_s, master_phase);
    return same_floats(floats(x, head), floats(y, head), (noise - head) / 4) &&
           same_floats(floats(x, after_noise), floats(y, after_noise), (sizeof x - after_noise) / 4);
}

// Renders one block with the library and with every loop from a copy of
// the record as it stood before; fails on the first difference.
void render_and_compare(Rig &rig, uint32_t n, const std::string &where) {
    const osc_voice_s before = rig.state();

    osc_voice_s straight = before;
    std::vector<float> want(2 * size_t{n} + 2, 0.0f);
    osc::render_straight<osc::own_math>(&straight, want.data(), n);
    want.resize(2 * size_t{n});

    const std::vector<float> lib = rig.render(n);
    ASSERT_TRUE(same_floats(lib.data(), want.data(), want.size()))
        << "library output differs from the plain loop, " << where;
    ASSERT_TRUE(same_records(rig.voice.get(), &straight))
        << "library record differs from the plain loop, " << where;

    for (const Path &p : paths) {
        if (!runs_here(p.needs)) continue;
        osc_voice_s v = before;
        std::vector<float> out(2 * size_t{n} + 2, from_bits(Rig::sentinel));
        p.render(&v, out.data(), n);
        ASSERT_EQ(bits(out[2 * size_t{n}]), Rig::sentinel) << p.name << " wrote past the block";
        ASSERT_TRUE(same_floats(out.data(), want.data(), want.size()))
            << p.name << " output differs from the plain loop, " << where;
        ASSERT_TRUE(same_records(&v, &straight)) << p.name << " record differs from the plain loop, " << where;
    }
}

// A value for a parameter or modulation input: mostly inside or near the
// working range, sometimes far outside it or not finite.
float draw_value(std::mt19937 &rng, float lo, float hi) {
    static constexpr float odd[] = {nan, inf, -inf, 0.0f, -0.0f, 1.0f, 1e6f, -1e6f, 1e-40f};
    const uint32_t pick = rng() % 16;
    if (pick == 0) return odd[rng() % std::size(odd)];
    std::uniform_real_distribution<float> u(lo, hi);
    return u(rng);
}

uint32_t draw_frames(std::mt19937 &rng) {
    switch (rng() % 8) {
        case 0: return 0;
        case 1: return 1 + rng() % 3;
        case 2: return 4096 - rng() % 3;
        case 3: return rng() % 4097;
        default: return rng() % 300;
    }
}

float draw_freq(std::mt19937 &rng) {
    static constexpr float odd[] = {0.0f, -440.0f, 1e7f, nan, inf, 23999.0f};
    if (rng() % 12 == 0) return odd[rng() % std::size(odd)];
    return std::exp2(std::uniform_real_distribution<float>(3.0f, 13.0f)(rng));
}

TEST(OscPaths, RandomScenariosMatchThePlainLoop) {
    const float rates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 1000.0f};
    std::mt19937 rng(20261223);
    for (int scenario = 0; scenario < 160; ++scenario) {
        Rig rig(rates[rng() % std::size(rates)]);
        for (uint32_t i = 0; i < 8; ++i) rig.set_param(i, draw_value(rng, -0.25f, 1.25f));
        const int notes = 1 + static_cast<int>(rng() % 3);
        for (int note = 0; note < notes; ++note) {
            rig.note_on();
            for (uint32_t m = 0; m < 8; ++m)
                if (rng() % 3 == 0) rig.set_mod(m, draw_value(rng, -0.5f, 0.5f));
            // Some notes jump to their targets, some glide, some render
            // before any block preparation.
            const uint32_t start = rng() % 3;
            if (start == 0) rig.prepare(0, draw_freq(rng), 69.0f);
            if (start == 2) {
                render_and_compare(rig, rng() % 40, "before prepare_block");
                if (HasFatalFailure()) return;
            }
            const int blocks = 1 + static_cast<int>(rng() % 4);
            for (int b = 0; b < blocks; ++b) {
                if (rng() % 4 == 0) rig.set_param(rng() % 8, draw_value(rng, -0.25f, 1.25f));
                const uint32_t n = draw_frames(rng);
                const float note_number = std::uniform_real_distribution<float>(0.0f, 127.0f)(rng);
                rig.prepare(n, draw_freq(rng), note_number);
                // Now and then the host renders more or fewer frames than it
                // announced: the ramps run on past their targets.
                const uint32_t rendered = rng() % 10 == 0 ? draw_frames(rng) : n;
                render_and_compare(rig, rendered,
                                   "scenario " + std::to_string(scenario) + ", note " +
                                       std::to_string(note) + ", block " + std::to_string(b) +
                                       " of " + std::to_string(rendered) + " frames");
                if (HasFatalFailure()) return;
            }
        }
    }
}

// With fm 0 and a second-shaper exponent of exactly 0, filter2 is fed a
// constant 1 and, after about 8.8 seconds, settles on a subnormal fixed
// point, which the pipelined loops stop stepping. Every block on the way
// there and after it must still match, and the case must really get there.
TEST(OscPaths, SettledFilterMatchesThePlainLoop) {
    Rig rig(48000.0f);
    rig.set_param(1, 0.0f);  // fm 0
    rig.set_param(7, 0.0f);  // color 0: exponent 0.01 ...
    rig.note_on();
    rig.set_mod(6, -0.01f);  // ... plus -0.01 is exactly 0
    rig.prepare(0, 440.0f, 69.0f);
    int settled_blocks = 0;
    for (int b = 0; b < 2200 && settled_blocks < 40; ++b) {
        const osc_filter_s f2 = rig.state().filter2;
        rig.prepare(256, 440.0f, 69.0f);
        render_and_compare(rig, 256, "block " + std::to_string(b));
        if (HasFatalFailure()) return;
        const osc_filter_s after = rig.state().filter2;
        if (std::memcmp(&f2, &after, sizeof f2) == 0) ++settled_blocks;
    }
    EXPECT_EQ(settled_blocks, 40) << "filter2 did not settle: the case does not test the fixed point";
    EXPECT_LT(std::fabs(rig.state().filter2.band2), std::numeric_limits<float>::min());
}

}  // namespace
