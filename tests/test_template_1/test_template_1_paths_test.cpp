// The template's render loops side by side in this process: the AVX2 and
// the AVX-512 loop (each where the processor runs it) must give the scalar
// loop's bits, for every output float and every byte of the voice record
// after each block, from ordinary notes to NaN, infinite and huge phases,
// increments, levels and input samples.
#include "template_fixture.h"
#include "template_render.h"

#include <support/simd_path.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace tpl = torvu::plugins::test_template_1;
using tpl::tpl_voice_s;

using tpl_test::bits;
using tpl_test::from_bits;

// "value (0xbits)" for failure messages.
std::string show(float f) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%g (0x%08x)", double(f), unsigned(bits(f)));
    return buf;
}

// The same float bit for bit. g++ keeps an addition's operands in the
// order the source writes them, so where two NaNs meet all loops keep the
// same one; clang may swap them in the scalar loop (an addition commutes),
// so a clang build (the AddressSanitizer one) takes any NaN for a NaN.
bool same_float(float a, float b) {
#if defined(__clang__)
    if (std::isnan(a) && std::isnan(b)) return true;
#endif
    return bits(a) == bits(b);
}

const float inf = std::numeric_limits<float>::infinity();
// NaNs that differ in sign and payload, so that a path which lets the wrong
// operand's NaN through, or flips a sign the other does not, shows.
const float nan_a = from_bits(0x7FC00000);
const float nan_b = from_bits(0xFFC00000);
const float nan_c = from_bits(0x7FC12345);
const float nan_d = from_bits(0xFFD5A5A5);
const float nan_signalling = from_bits(0x7F800123);
const float output_sentinel = from_bits(0x7FA5A5A5);
const float limiter_top = from_bits(0x3F7FBE70);  // 0.999 after the quantiser

// Deterministic on every platform (splitmix64).
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); }
    bool percent(uint32_t p) { return below(100) < p; }
    float unit() { return float(next() >> 40) * 0x1p-24f; }  // [0, 1)
    float range(float lo, float hi) { return lo + (hi - lo) * unit(); }
    template <size_t N>
    float pick(const float (&pool)[N]) { return pool[below(N)]; }
};

// Phases as a record may hold them: in [0, 1], exactly 1.0, negative (whole
// numbers wrap to 1.0), beyond the range of the truncating conversion,
// infinite and NaN.
float any_phase(Rng &r) {
    static const float special[] = {0.0f,   -0.0f,  1.0f,    0.99999994f, 0.5f,    -1.0f,
                                    -3.0f,  -0.25f, -1e-30f, 2.75f,       16777216.0f, 0x1p31f,
                                    -0x1p31f, 1e10f, -1e10f, inf,         -inf,    nan_a,
                                    nan_b,  nan_c,  nan_d,   nan_signalling};
    switch (r.below(3)) {
    case 0: return r.pick(special);
    case 1: return r.range(-4.0f, 4.0f);
    default: return r.unit();
    }
}

// Fundamental increments in periods per frame: notes up and down, beyond
// the sample rate, huge, subnormal, infinite and NaN.
float any_increment(Rng &r) {
    static const float special[] = {0.0f, -0.0f, 1.0f,  -1.0f, 0.99999994f, 1234.5f, 1e6f, -1e6f,
                                    3e38f, inf,  -inf,  1e-40f, nan_a,      nan_b,   nan_c, nan_d};
    if (r.percent(92)) return r.range(-0.5f, 0.5f);
    return r.pick(special);
}

// Amplitude levels: quiet, unity, loud enough for the limiter, negative,
// huge, infinite and NaN.
float any_level(Rng &r) {
    static const float special[] = {0.0f, -0.0f, 0.5f, -2.0f, 1e30f, inf, -inf, nan_a, nan_c, nan_d};
    const uint32_t u = r.below(100);
    if (u < 50) return r.range(0.0f, 0.55f);
    if (u < 70) return r.range(0.55f, 4.0f);
    if (u < 90) return r.range(-1.0f, 1.0f);
    return r.pick(special);
}

// Ramp steps set directly, as no preparation would make them.
float any_step(Rng &r) {
    static const float special[] = {0.0f, 1e-3f, -1e-3f, 1e7f, -1e7f, 3e38f, inf, -inf, nan_b, nan_c};
    return r.pick(special);
}

float any_input(Rng &r) {
    static const float special[] = {nan_a, nan_b,  nan_c,  nan_d,  nan_signalling, inf,  -inf,
                                    1e6f,  -1e6f, 3e38f, -3e38f, 1e-40f,         4.0f, -4.0f};
    if (r.percent(90)) return r.range(-1.0f, 1.0f);
    return r.pick(special);
}

// What a prepare_block of n frames towards (inc, level) leaves in the record.
void prepare_like(tpl_voice_s &v, uint32_t n, float inc_target, float level_target) {
    if (n == 0) {
        v.phase_inc = inc_target;
        v.amp_level = level_target;
        v.phase_inc_step = 0.0f;
        v.amp_step = 0.0f;
        return;
    }
    const float r = 1.0f / static_cast<float>(n);
    v.phase_inc_step = (inc_target - v.phase_inc) * r;
    v.amp_step = (level_target - v.amp_level) * r;
}

tpl_voice_s fresh_voice() {
    tpl_voice_s v;
    std::memset(&v, 0, sizeof v);
    v.sample_rate = 48000.0f;
    return v;
}

// The vector loops under test: each one this processor runs.
using render_fn = void (*)(tpl_voice_s *, int32_t, const float *, float *, uint32_t);
struct VectorLoop {
    const char *name;
    render_fn render;
};

const std::vector<VectorLoop> &vector_loops() {
    static const std::vector<VectorLoop> loops = [] {
        std::vector<VectorLoop> l;
        if (torvu::support::cpu_has_avx2()) l.push_back({"avx2", tpl::render_avx2});
        if (torvu::support::cpu_has_avx512()) l.push_back({"avx512", tpl::render_avx512});
        return l;
    }();
    return loops;
}

constexpr size_t max_loops = 2;

// One voice record rendered by the scalar loop and by every vector loop
// from the same state.
struct TwinVoices {
    tpl_voice_s scalar = fresh_voice();
    tpl_voice_s vec[max_loops] = {fresh_voice(), fresh_voice()};

    // The records are equal between blocks: edit this one, then sync().
    tpl_voice_s &edit() { return scalar; }
    void sync() {
        for (tpl_voice_s &v : vec) v = scalar;
    }
};

// Counts what the scenarios reached, so that the tests can show they did
// drive the limiter and the NaN paths.
struct Reached {
    size_t frames = 0, limited = 0, nan = 0;
};

// Renders one block through every loop, with exact-size input (n floats
// mono, 2n - 1 stereo: the unused second float of the last pair is not
// there) and output followed by a guard; each vector loop's output must
// match the scalar loop's bit for bit and leave the guard alone, and so
// must the records.
::testing::AssertionResult same_block(TwinVoices &t, int32_t in_mono, const std::vector<float> &samples,
                                      uint32_t n, uint32_t misalign, Reached *reached = nullptr) {
    const uint32_t stride = in_mono != 0 ? 1u : 2u;
    const size_t in_len = n == 0 ? 0 : size_t(n - 1) * stride + 1;
    std::vector<float> in(misalign + in_len);
    for (size_t k = 0; k < n; ++k) {
        in[misalign + k * stride] = samples[k];
        if (stride == 2 && k + 1 < n) in[misalign + k * stride + 1] = from_bits(0x7FBADBAD);
    }
    const float *input = n == 0 ? nullptr : in.data() + misalign;

    const size_t guard = 16;
    std::vector<float> out_s(misalign + 2 * size_t(n) + guard, output_sentinel);
    tpl::render_scalar(&t.scalar, in_mono, input, out_s.data() + misalign, n);

    for (size_t l = 0; l < vector_loops().size(); ++l) {
        const VectorLoop &loop = vector_loops()[l];
        tpl_voice_s &vv = t.vec[l];
        std::vector<float> out_v(misalign + 2 * size_t(n) + guard, output_sentinel);
        loop.render(&vv, in_mono, input, out_v.data() + misalign, n);
        for (size_t i = 0; i < out_s.size(); ++i) {
            if (!same_float(out_s[i], out_v[i]))
                return ::testing::AssertionFailure()
                       << "output float " << (long(i) - long(misalign)) << " of " << 2 * n
                       << ": scalar " << show(out_s[i]) << ", " << loop.name << " " << show(out_v[i]);
            const bool outside = i < misalign || i >= misalign + 2 * size_t(n);
            if (outside && bits(out_s[i]) != bits(output_sentinel))
                return ::testing::AssertionFailure() << "wrote outside the block at float " << i;
        }
        if (std::memcmp(&t.scalar, &vv, offsetof(tpl_voice_s, sample_rate)) != 0)
            return ::testing::AssertionFailure() << "voice record head differs after the block, " << loop.name;
        // the voice's own fields: 14 floats from sample_rate on
        float s[14], v[14];
        std::memcpy(s, &t.scalar.sample_rate, sizeof s);
        std::memcpy(v, &vv.sample_rate, sizeof v);
        static_assert(sizeof s == sizeof(tpl_voice_s) - offsetof(tpl_voice_s, sample_rate));
        for (int f = 0; f < 14; ++f)
            if (!same_float(s[f], v[f]))
                return ::testing::AssertionFailure() << "voice record float " << f << " after the block: scalar "
                                                     << show(s[f]) << ", " << loop.name << " " << show(v[f]);
    }
    if (reached) {
        reached->frames += n;
        for (uint32_t k = 0; k < n; ++k) {
            reached->limited += std::fabs(out_s[misalign + 2 * k]) == limiter_top;
            reached->nan += std::isnan(out_s[misalign + 2 * k]);
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<float> any_inputs(Rng &r, uint32_t n) {
    std::vector<float> x(n);
    for (float &f : x) f = any_input(r);
    return x;
}

// Every entry of the sine table as the vector loops work it out from its
// recipe (eight or sixteen indices a step), against the table itself, bit
// for bit: at the index itself, at the index with bits above 13 set (which
// the loops leave unmasked, INT_MIN among them), and weighted by each bank
// weight, which must come out as the entry times the weight.
constexpr int32_t high_bits[] = {0, 16384, 0x7FFFC000, INT32_MIN, -16384};

TORVU_AVX2 void entries_avx2(int32_t high, float scale, float *out) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int i = 0; i < torvu::support::sine_table_size; i += 8) {
        const __m256i index = _mm256_or_si256(_mm256_add_epi32(_mm256_set1_epi32(i), lane), _mm256_set1_epi32(high));
        _mm256_storeu_ps(out + i, tpl::avx2_detail::sine_entry8(index, _mm256_set1_ps(scale)));
    }
}

TORVU_AVX512 void entries_avx512(int32_t high, float scale, float *out) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int i = 0; i < torvu::support::sine_table_size; i += 16) {
        const __m512i index = _mm512_or_si512(_mm512_add_epi32(_mm512_set1_epi32(i), lane), _mm512_set1_epi32(high));
        _mm512_storeu_ps(out + i, tpl::avx512_detail::sine_entry16(index, _mm512_set1_ps(scale)));
    }
}

TEST(TemplateSineEntries, WorkedOutAsTheTableHoldsThem) {
    struct Form {
        const char *name;
        bool runs;
        void (*entries)(int32_t, float, float *);
    };
    const Form forms[] = {{"avx2", torvu::support::cpu_has_avx2(), entries_avx2},
                          {"avx512", torvu::support::cpu_has_avx512(), entries_avx512}};
    int tried = 0;
    for (const Form &f : forms) {
        if (!f.runs) continue;
        ++tried;
        for (const int32_t high : high_bits)
            for (const float weight : tpl::bank_weight) {
                SCOPED_TRACE(::testing::Message() << f.name << ", index bits " << std::hex << high << std::dec
                                                  << " added, weight " << weight);
                std::vector<float> got(torvu::support::sine_table_size, output_sentinel);
                f.entries(high, weight * (1.0f / 65536.0f), got.data());
                int wrong = 0;
                for (int i = 0; i < torvu::support::sine_table_size; ++i) {
                    const float want = torvu::support::torvu_sine_tbl_f.v[i] * weight;
                    if (bits(got[i]) != bits(want) && wrong++ < 4)
                        ADD_FAILURE() << "entry " << i << ": " << show(got[i]) << ", table " << show(want);
                }
                EXPECT_EQ(wrong, 0) << "entries that differ from the table";
            }
    }
    if (tried == 0) GTEST_SKIP() << "this processor has no AVX2";
}

class TemplatePaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (vector_loops().empty()) GTEST_SKIP() << "this processor has no AVX2";
    }
};

// Every length up to a few groups of sixteen, so that each count of
// leftover frames follows zero, one and several whole groups of either
// width; two blocks in a row,
// so that the second starts where the first left the phases.
TEST_F(TemplatePaths, EveryShortBlockLength) {
    Rng r{0x5EED0001u};
    for (uint32_t n = 0; n <= 72; ++n) {
        for (int32_t in_mono : {1, 0}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << ", in_mono " << in_mono);
            TwinVoices t;
            for (float &p : t.edit().partial_phase) p = r.unit();
            t.edit().phase_inc = r.range(0.001f, 0.2f);
            t.edit().amp_level = r.range(0.2f, 1.5f);
            t.sync();
            for (int block = 0; block < 2; ++block) {
                prepare_like(t.edit(), n, r.range(-0.3f, 0.3f), r.range(0.0f, 1.2f));
                t.sync();
                ASSERT_TRUE(same_block(t, in_mono, any_inputs(r, n), n, r.below(8))) << "block " << block;
            }
        }
    }
}

// Hand-picked states and ramps where the two loops could part: each runs
// through blocks of several lengths, both input layouts.
TEST_F(TemplatePaths, ExceptionalStates) {
    struct Case {
        const char *name;
        float phase[8];
        float inc, inc_step, level, level_step;
        float x0, x1;  // input samples, alternating
    };
    const Case cases[] = {
        {"phases at exactly 1.0", {1, 1, 1, 1, 1, 1, 1, 1}, 0.01f, 0.0f, 0.5f, 0.0f, 0.1f, -0.1f},
        {"negative whole phases",
         {-1, -2, -3, -4, -5, -6, -7, -8}, -0.25f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"phases just below zero",
         {-1e-30f, -1e-7f, -0.5f, -0.99999994f, -0.0f, -1.5f, -2.25f, -1e-3f},
         -0.013f, -1e-5f, 0.5f, 0.0f, 0.25f, 0.0f},
        {"NaN phases", {nan_a, 0.25f, nan_b, 0.5f, nan_c, 1.0f, nan_d, nan_signalling},
         0.02f, 0.0f, 0.5f, 0.0f, 0.0f, 0.3f},
        {"phases beyond the conversion",
         {1e10f, -1e10f, 0x1p31f, -0x1p31f, inf, -inf, 3e38f, -3e38f}, 0.01f, 0.0f, 0.5f, 0.0f,
         0.0f, 0.0f},
        {"huge increment", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 1e9f, 1e7f, 0.5f, 0.0f,
         0.0f, 0.0f},
        {"increment ramping into infinity",
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 3e38f, 3e38f, 0.5f, 0.0f, 0.1f, 0.1f},
        {"NaN increment over NaN phases",
         {nan_c, nan_c, nan_a, nan_b, 0.5f, nan_d, 1.0f, 0.0f}, nan_d, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"NaN increment step", {0, 0, 0, 0, 0, 0, 0, 0}, 0.01f, nan_b, 0.5f, 0.0f, 0.0f, 0.0f},
        {"NaN increment and another NaN step", {0, 0, 0, 0, 0, 0, 0, 0}, nan_c, nan_b, 0.5f, 0.0f,
         0.0f, 0.0f},
        {"loud level: the limiter", {0, 0.1f, 0.2f, 0.3f, 0, 0.1f, 0.2f, 0.3f}, 0.011f, 0.0f, 3.0f,
         0.0f, 1.0f, -2.0f},
        {"level ramp through zero", {0, 0, 0, 0, 0, 0, 0, 0}, 0.007f, 1e-6f, 1.0f, -0.02f, 0.5f,
         -0.5f},
        {"infinite level", {0, 0, 0, 0, 0, 0, 0, 0}, 0.005f, 0.0f, inf, 0.0f, 0.0f, 0.0f},
        {"NaN level and NaN input", {0.3f, 0, 0, 0, 0, 0, 0, 0.9f}, 0.009f, 0.0f, nan_c, 0.0f,
         nan_d, nan_a},
        {"NaN level step", {0, 0, 0, 0, 0, 0, 0, 0}, 0.009f, 0.0f, 0.5f, nan_a, 0.0f, 0.0f},
        {"NaN level and another NaN step", {0, 0, 0, 0, 0, 0, 0, 0}, 0.009f, 0.0f, nan_d, nan_c,
         0.0f, 0.0f},
        {"infinite and huge input", {0, 0, 0, 0, 0, 0, 0, 0}, 0.003f, 0.0f, 0.5f, 0.0f, inf, -3e38f},
        {"signalling NaN input", {0, 0, 0, 0, 0, 0, 0, 0}, 0.003f, 0.0f, 0.5f, 0.0f, nan_signalling,
         1e-40f},
        // where the vector loops may step the phases by the short wrap (an
        // increment in [-0, 1/6), every phase in [0, 1]) and just beside it
        {"phases at 1.0, increment just under a sixth",
         {1, 1, 1, 1, 1, 1, 1, 1}, 0.16666666f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"phases just under 1.0, increment at a sixth",
         {0.99999994f, 0.9999f, 0.5f, 0.99999994f, 1, 0.75f, 0.25f, 0.99999994f}, 0.16666667f, 0.0f, 0.5f,
         0.0f, 0.0f, 0.0f},
        {"each phase stepping onto exactly 1.0",
         {0.875f, 0.75f, 0.625f, 0.5f, 0.8125f, 0.6875f, 0.5625f, 0.4375f}, 0.125f, 0.0f, 0.5f, 0.0f, 0.0f,
         0.0f},
        {"phases at 1.0 stepping onto exactly 2.0", {1, 1, 1, 1, 1, 1, 1, 1}, 0.25f, 0.0f, 0.5f, 0.0f,
         0.0f, 0.0f},
        {"negative zero phases and increment", {-0.0f, -0.0f, 0, -0.0f, 0, -0.0f, -0.0f, 0}, -0.0f, 0.0f,
         0.5f, 0.0f, 0.0f, 0.0f},
        {"negative zero phases, increment from negative zero up",
         {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f}, -0.0f, 1e-4f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"increment ramping across a sixth", {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, 0.165f, 2e-5f,
         0.5f, 0.0f, 0.1f, 0.2f},
        {"increment ramping down through zero", {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f}, 0.002f,
         -1e-4f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"one phase outside [0, 1] among short steps", {0.1f, 0.2f, 1.99f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f},
         0.01f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
    };
    // whole groups first, from the state as the case sets it
    const uint32_t lengths[] = {16, 1, 3, 8, 9, 17, 24, 31, 64};
    for (const Case &c : cases) {
        for (int32_t in_mono : {1, 0}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", in_mono " << in_mono);
            TwinVoices t;
            std::memcpy(t.edit().partial_phase, c.phase, sizeof c.phase);
            t.edit().phase_inc = c.inc;
            t.edit().phase_inc_step = c.inc_step;
            t.edit().amp_level = c.level;
            t.edit().amp_step = c.level_step;
            t.sync();
            for (uint32_t n : lengths) {
                std::vector<float> x(n);
                for (uint32_t k = 0; k < n; ++k) x[k] = k % 2 == 0 ? c.x0 : c.x1;
                ASSERT_TRUE(same_block(t, in_mono, x, n, n % 5)) << "block of " << n;
            }
        }
    }
}

// Random voices through chains of blocks of 0 to 4096 frames, each block
// after a preparation-like ramp, sometimes with no preparation, phases
// reset or replaced, ramp steps and values set to anything.
TEST_F(TemplatePaths, RandomBlockChains) {
    Rng r{0x5EED0002u};
    Reached reached;
    for (int scenario = 0; scenario < 400; ++scenario) {
        const int32_t in_mono = int32_t(r.below(2));
        SCOPED_TRACE(::testing::Message() << "scenario " << scenario << ", in_mono " << in_mono);
        TwinVoices t;
        for (float &p : t.edit().partial_phase) p = r.percent(60) ? r.unit() : any_phase(r);
        t.edit().phase_inc = any_increment(r);
        t.edit().amp_level = any_level(r);
        const int blocks = 1 + int(r.below(6));
        for (int block = 0; block < blocks; ++block) {
            uint32_t n;
            switch (r.below(10)) {
            case 0: n = 0; break;
            case 1: case 2: case 3: case 4: n = r.below(64); break;
            case 5: case 6: case 7: case 8: n = 64 + r.below(1024 - 64); break;
            default: n = r.below(4097); break;
            }
            if (r.percent(85)) prepare_like(t.edit(), n, any_increment(r), any_level(r));
            if (r.percent(10)) t.edit().phase_inc_step = any_step(r);
            if (r.percent(10)) t.edit().amp_step = any_step(r);
            if (r.percent(10))
                for (float &p : t.edit().partial_phase) p = r.percent(50) ? 0.0f : any_phase(r);
            t.sync();
            ASSERT_TRUE(same_block(t, in_mono, any_inputs(r, n), n, r.below(8), &reached))
                << "block " << block << " of " << n << " frames";
        }
    }
    // The scenarios did reach the limiter and NaN output, and mostly
    // ordinary sound.
    EXPECT_GT(reached.limited, 1000u);
    EXPECT_GT(reached.nan, 1000u);
    EXPECT_LT(reached.limited + reached.nan, reached.frames / 2);
}

}  // namespace
