// Call sequences of the oscillator plugin (see voice_calls.h), with the
// oscillator's own promises: master and carrier phases in [0, 1], filter
// coefficients in [0, 1] and dampings in their ranges after every
// prepare_block (NaN passes the limits), noise generators never at 0, and
// the baseline and AVX2 loops giving the same output and record (any NaN
// equal to any NaN, as the render header explains).
#include "voice_calls.h"

#include <osc_render.h>
#include <osc_voice.h>

#include <support/simd_path.h>

namespace {

namespace osc = torvu::plugins::osc_voice_1b;
using torvu::fuzz::bits_of;
using torvu::fuzz::fail;
using torvu::fuzz::same_floats;

void render_sse2(osc::osc_voice_s *v, int32_t, const float *, float *out, uint32_t n) {
    osc::render_pipelined_sse2(v, out, n);
}
void render_avx2(osc::osc_voice_s *v, int32_t, const float *, float *out, uint32_t n) {
    osc::render_pipelined_avx2(v, out, n);
}
void render_avx512(osc::osc_voice_s *v, int32_t, const float *, float *out, uint32_t n) {
    osc::render_pipelined_avx512(v, out, n);
}

bool in_range_or_nan(float x, float lo, float hi) { return std::isnan(x) || (x >= lo && x <= hi); }

struct OscTraits {
    using Voice = osc::osc_voice_s;
    using Shared = osc::osc_shared_s;
    static constexpr uint32_t num_params = osc::num_params;
    static constexpr uint32_t num_mods = osc::num_mods;
    // Frames one input may render in all (see voice_calls.h): 16 steps a
    // frame make the oscillator's frames ten times the template's.
    static constexpr bool ignores_bad_indices = true;
    static constexpr bool mono_output = true;  // the same sample on both channels
    static constexpr uint32_t frame_budget = 128;

    static void initial_values(Voice &v) {
        v.noise_state_a = osc::noise_seed_a;
        v.noise_state_b = osc::noise_seed_b;
    }

    static float &mod_value(Voice &v, uint32_t idx) { return v.mod_values[idx]; }

    // Modulation, phases, filters and block constants restart; the noise
    // generators step once each and the start offsets follow from them.
    static void check_note_on(const Voice &before, const Voice &after) {
        Voice want;
        std::memcpy(&want, &before, sizeof want);
        for (float &m : want.mod_values) m = 0.0f;
        want.master_phase = want.sine_phase = 0.0f;
        want.filter1 = want.filter2 = osc::osc_filter_s{};
        want.filter1_coef = want.filter2_coef = want.damping = want.damping2 = want.sine_ratio = 0.0f;
        want.noise_state_a = after.noise_state_a;
        want.noise_state_b = after.noise_state_b;
        want.sine_phase_offset = after.sine_phase_offset;
        want.master_phase_offset = after.master_phase_offset;
        if (std::memcmp(&want, &after, sizeof want) != 0) fail("note_on did not restart the voice as it should");
        if (after.noise_state_a == before.noise_state_a || after.noise_state_b == before.noise_state_b)
            fail("note_on did not step the noise generators");
        check_record(after);
    }

    static void check_prepared(const Voice &v) {
        if (!in_range_or_nan(v.filter1_coef, 0.0f, 1.0f) || !in_range_or_nan(v.filter2_coef, 0.0f, 1.0f))
            fail("filter coefficient %g / %g outside [0, 1]", double(v.filter1_coef), double(v.filter2_coef));
        if (!in_range_or_nan(v.damping, 0.04f, 1.0f)) fail("damping %g outside [0.04, 1]", double(v.damping));
        if (!in_range_or_nan(v.damping2, (0.04f + 0.5f) * 0.5f, 0.75f))
            fail("second damping %g outside [0.27, 0.75]", double(v.damping2));
        check_record(v);
    }

    // The master phase steps by the increment, the carrier by the increment
    // times the block's carrier ratio, 16 times per frame.
    static torvu::fuzz::IncrementBound increments(const Voice &v, uint32_t m) {
        torvu::fuzz::IncrementBound b;
        b.add_ramp(v.phase_inc.current, v.phase_inc.step, m, 1.0);
        b.add_ramp(v.phase_inc.current, v.phase_inc.step, m, double(v.sine_ratio));
        return b;
    }

    static bool phases_in(const Voice &v, bool nan_allowed) {
        for (float p : {v.master_phase, v.sine_phase})
            if (!torvu::fuzz::in_unit(p) && !(nan_allowed && std::isnan(p))) return false;
        return true;
    }

    static void check_output(const float *, uint32_t) {}

    static void check_record(const Voice &v) {
        if (v.noise_state_a == 0 || v.noise_state_b == 0) fail("a noise generator reached 0");
    }

    static auto other_path() -> void (*)(Voice *, int32_t, const float *, float *, uint32_t) {
        using namespace torvu::support;
        if (active_simd_path() != simd_sse2) return render_sse2;
        if (cpu_has_avx512()) return render_avx512;
        return cpu_has_avx2() ? render_avx2 : nullptr;
    }

    static bool same_output(const float *a, const float *b, size_t n) { return same_floats(a, b, n); }

    // Floats as above; the head and the noise generators exactly.
    static bool same_record(const Voice &a, const Voice &b) {
        if (std::memcmp(&a, &b, ZQ_VOICE_HEAD_SIZE) != 0 || a.noise_state_a != b.noise_state_a ||
            a.noise_state_b != b.noise_state_b)
            return false;
        const auto floats = [](const Voice &v, size_t at) {
            return reinterpret_cast<const float *>(reinterpret_cast<const char *>(&v) + at);
        };
        constexpr size_t head = ZQ_VOICE_HEAD_SIZE, noise = offsetof(Voice, noise_state_a);
        constexpr size_t after_noise = offsetof(Voice, master_phase);
        return same_floats(floats(a, head), floats(b, head), (noise - head) / 4) &&
               same_floats(floats(a, after_noise), floats(b, after_noise), (sizeof a - after_noise) / 4);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    torvu::fuzz::FuzzInput in(data, size);
    torvu::fuzz::VoiceCalls<OscTraits>(in).run();
    return 0;
}
