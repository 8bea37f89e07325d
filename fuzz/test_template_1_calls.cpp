// Call sequences of the template plugin (see voice_calls.h), with the
// template's own promises: output limited to +-0.999 and quantised to
// 2^-20 (or NaN), its eight partial phases in [0, 1], and the scalar and
// AVX2 loops giving the same output and record.
#include "voice_calls.h"

#include <template_render.h>
#include <test_template_1_voice.h>

#include <support/simd_path.h>

namespace {

namespace tpl = torvu::plugins::test_template_1;
using torvu::fuzz::bits_of;
using torvu::fuzz::fail;
using torvu::fuzz::same_floats;

void render_scalar(tpl::tpl_voice_s *v, int32_t in_mono, const float *in, float *out, uint32_t n) {
    tpl::render_scalar(v, in_mono, in, out, n);
}
void render_avx2(tpl::tpl_voice_s *v, int32_t in_mono, const float *in, float *out, uint32_t n) {
    tpl::render_avx2(v, in_mono, in, out, n);
}
void render_avx512(tpl::tpl_voice_s *v, int32_t in_mono, const float *in, float *out, uint32_t n) {
    tpl::render_avx512(v, in_mono, in, out, n);
}

struct TemplateTraits {
    using Voice = tpl::tpl_voice_s;
    using Shared = tpl::tpl_shared_s;
    static constexpr uint32_t num_params = tpl::num_params;
    static constexpr uint32_t num_mods = tpl::num_mods;
    // Frames one input may render in all (see voice_calls.h).
    static constexpr bool ignores_bad_indices = true;
    static constexpr bool mono_output = true;  // the same sample on both channels
    static constexpr uint32_t frame_budget = 256;

    // Every field is zero when a voice is created.
    static void initial_values(Voice &) {}

    static float &mod_value(Voice &v, uint32_t idx) { return v.mod_values[idx]; }

    static void check_note_on(const Voice &before, const Voice &after) {
        Voice want;
        std::memcpy(&want, &before, sizeof want);
        for (float &p : want.partial_phase) p = 0.0f;
        want.mod_values[0] = 0.0f;
        if (std::memcmp(&want, &after, sizeof want) != 0) fail("note_on did not restart the phases and clear the modulation, or changed more");
    }

    static void check_prepared(const Voice &) {}

    // Each partial advances by its ratio (at most 4.5) times the frame's
    // increment.
    static torvu::fuzz::IncrementBound increments(const Voice &v, uint32_t m) {
        torvu::fuzz::IncrementBound b;
        b.add_ramp(v.phase_inc, v.phase_inc_step, m, 4.5);
        return b;
    }

    static bool phases_in(const Voice &v, bool nan_allowed) {
        for (float p : v.partial_phase)
            if (!torvu::fuzz::in_unit(p) && !(nan_allowed && std::isnan(p))) return false;
        return true;
    }

    // Limited to the float nearest 0.999, then rounded to a multiple of
    // 2^-20 (which gives at most 0.99899959564208984375); NaN passes.
    static void check_output(const float *out, uint32_t m) {
        for (uint32_t i = 0; i < 2 * m; ++i) {
            const float y = out[i];
            if (std::isnan(y)) continue;
            if (!(std::fabs(y) <= 0.99899959564208984375f)) fail("output %g beyond the limiter", double(y));
            const float scaled = y * 1048576.0f;
            if (scaled != std::trunc(scaled)) fail("output %a is not a multiple of 2^-20", double(y));
        }
    }

    static void check_record(const Voice &) {}

    static auto other_path() -> void (*)(Voice *, int32_t, const float *, float *, uint32_t) {
        using namespace torvu::support;
        if (active_simd_path() != simd_sse2) return render_scalar;
        if (cpu_has_avx512()) return render_avx512;
        return cpu_has_avx2() ? render_avx2 : nullptr;
    }

    // Bit for bit, except that any NaN equals any NaN here: clang's
    // optimiser does not keep a NaN's sign and payload (it rewrites
    // 1 - (-x - t) in the phase wrap as 1 + (x + t), say), so the two loops
    // built by clang can hand on different NaNs where g++ builds give the
    // same. The exact NaN bits are held by the g++ builds' path tests.
    static bool same_output(const float *a, const float *b, size_t n) { return same_floats(a, b, n); }
    static bool same_record(const Voice &a, const Voice &b) {
        return std::memcmp(&a, &b, ZQ_VOICE_HEAD_SIZE) == 0 &&
               same_floats(reinterpret_cast<const float *>(reinterpret_cast<const char *>(&a) + ZQ_VOICE_HEAD_SIZE),
                           reinterpret_cast<const float *>(reinterpret_cast<const char *>(&b) + ZQ_VOICE_HEAD_SIZE),
                           (sizeof a - ZQ_VOICE_HEAD_SIZE) / 4);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    torvu::fuzz::FuzzInput in(data, size);
    torvu::fuzz::VoiceCalls<TemplateTraits>(in).run();
    return 0;
}
