// The oscillator voice "voice osc 1b": a saw hard-synced to the note,
// shaped by a sign-preserving power, phase-modulates a slow table sine that
// runs through two four-pole band-pass filters with a second power shaper
// between them, all at 16 times the host rate.
//
// Only the C library is used at run time: malloc/free/memset for the records
// and getenv once, for the choice of render path. The power, exponential and
// logarithm are our own (support/float_math.h), so every platform and path
// renders the same bits.
#include "osc_render.h"
#include "osc_voice.h"

#include <support/float_math.h>
#include <support/simd_path.h>
#include <support/sine_table.h>
#include <zq_plugin.h>

#include <stdlib.h>
#include <string.h>

// The render loop depends on IEEE single precision evaluated as written.
#if defined(__FAST_MATH__)
#error "osc_voice_1b needs exact float semantics: build without -ffast-math"
#endif

namespace torvu::plugins::osc_voice_1b {
namespace {

using support::trunc_to_i32;

// Parameter table, in parameter-index order.
struct param_def_s {
    const char *name;
    float reset;
};

constexpr param_def_s param_defs[num_params] = {
    {"freq_2", 1.0f}, {"fm", 0.0f},        {"phase_rand", 0.0f}, {"cutoff", 0.5f},
    {"res", 0.5f},    {"vsync_off", 0.0f}, {"flt_off", 0.0f},    {"color", 0.0f},
};

// Modulation table, in modulation-index order.
constexpr const char *mod_names[num_mods] = {
    "freq_2", "fm", "cutoff", "res", "vsync_off", "flt_off", "color", "detune",
};

constexpr const char plugin_id[] = "osc_voice_1b";
constexpr const char plugin_author[] = "zuv";
constexpr const char plugin_name[] = "voice osc 1b";

osc_voice_s *as_osc(zq_plugin_voice_s *voice) { return reinterpret_cast<osc_voice_s *>(voice); }
osc_shared_s *as_osc(zq_plugin_shared_s *shared) {
    return reinterpret_cast<osc_shared_s *>(shared);
}
const osc_shared_s *as_osc(const zq_plugin_shared_s *shared) {
    return reinterpret_cast<const osc_shared_s *>(shared);
}

// --- records ---------------------------------------------------------------

// Frees a descriptor, shared record or voice record; null does nothing.
// The one function behind the three release slots, each of which calls it
// as a function of its own record type: every record pointer is passed the
// same way by the platform's calling convention. Clang's check of the
// called function's type would stop at exactly that, so it is left out here.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void loc_release(void *record) { free(record); }

zq_plugin_shared_s *loc_shared_new(const zq_plugin_info_s *info) {
    osc_shared_s *s = static_cast<osc_shared_s *>(malloc(sizeof(osc_shared_s)));
    if (!s) return nullptr;
    memset(s, 0, sizeof(osc_shared_s));
    s->head.info = info;
    for (uint32_t i = 0; i < num_params; ++i) s->param_values[i] = param_defs[i].reset;
    return &s->head;
}

zq_plugin_voice_s *loc_voice_new(const zq_plugin_info_s *info, uint32_t /*aux*/) {
    osc_voice_s *v = static_cast<osc_voice_s *>(malloc(sizeof(osc_voice_s)));
    if (!v) return nullptr;
    memset(v, 0, sizeof(osc_voice_s));
    v->head.info = info;
    v->noise_state_a = noise_seed_a;
    v->noise_state_b = noise_seed_b;
    return &v->head;
}

void loc_set_sample_rate(zq_plugin_voice_s *voice, float sample_rate) {
    as_osc(voice)->sample_rate = sample_rate;
}

// --- parameter and modulation values ---------------------------------------

const char *loc_get_param_name(const zq_plugin_info_s * /*info*/, uint32_t param_idx) {
    if (param_idx >= num_params) return nullptr;
    return param_defs[param_idx].name;
}

float loc_get_param_reset(const zq_plugin_info_s * /*info*/, uint32_t param_idx) {
    if (param_idx >= num_params) return 0.0f;
    return param_defs[param_idx].reset;
}

float loc_get_param_value(const zq_plugin_shared_s *shared, uint32_t param_idx) {
    if (param_idx >= num_params) return 0.0f;
    return as_osc(shared)->param_values[param_idx];
}

void loc_set_param_value(zq_plugin_shared_s *shared, uint32_t param_idx, float value) {
    if (param_idx >= num_params) return;
    as_osc(shared)->param_values[param_idx] = value;
}

const char *loc_get_mod_name(const zq_plugin_info_s * /*info*/, uint32_t mod_idx) {
    if (mod_idx >= num_mods) return nullptr;
    return mod_names[mod_idx];
}

void loc_set_mod_value(zq_plugin_voice_s *voice, uint32_t mod_idx, float value,
                       uint32_t /*aux*/) {
    if (mod_idx >= num_mods) return;
    as_osc(voice)->mod_values[mod_idx] = value;
}

// --- block preparation -----------------------------------------------------

// The rate of the oversampled steps, which phase increments and filter
// coefficients are relative to.
inline float oversampled_rate(const osc_voice_s *v) {
    return v->sample_rate * static_cast<float>(oversampling);
}

// Sets a ramp towards `target`: a jump when the block has no frames,
// otherwise a per-frame step from where the ramp stands now.
inline void ramp_to(osc_ramp_s &ramp, float target, uint32_t num_frames, float r) {
    if (num_frames == 0) {
        ramp.current = target;
        ramp.step = 0.0f;
    } else {
        ramp.step = (target - ramp.current) * r;
    }
}

// Note number (0 .. 127) to the frequency coefficient of a filter at the
// oversampled rate, limited to [0, 1].
inline float note_to_filter_coef(float pitch, float rate) {
    const float hz = support::exp_f(((pitch - 9.0f) / 12.0f) * support::log_f(2.0f)) * 13.75f;  // 69 -> 440 Hz
    float coef = (hz / rate) * 4.0f;
    if (coef < 0.0f) coef = 0.0f;
    if (coef > 1.0f) coef = 1.0f;
    return coef;
}

// Limits a note number to [0, 127]; NaN passes.
inline float limit_note(float pitch) {
    if (pitch < 0.0f) return 0.0f;
    if (pitch > 127.0f) return 127.0f;
    return pitch;
}

// Block constants from the ramps as they stand: both filter coefficients
// (tracking the note around note 64), the damping pair and the carrier ratio.
void cook_block(osc_voice_s *v) {
    const float rate = oversampled_rate(v);
    const float cutoff = v->cutoff.current;

    // Filter pitches: cutoff over 127 notes, centred on note 64.
    const float k = v->note.current - 64.0f;
    const float pitch1 = limit_note(cutoff * 127.0f + k);
    const float pitch2 = limit_note((v->flt_off.current + cutoff) * 127.0f + k);
    v->filter1_coef = note_to_filter_coef(pitch1, rate);
    v->filter2_coef = note_to_filter_coef(pitch2, rate);

    // Damping: larger res means less resonance.
    float damping = v->res.current;
    if (damping < 0.04f) damping = 0.04f;
    if (damping > 1.0f) damping = 1.0f;
    v->damping = damping;
    v->damping2 = (damping + 0.5f) * 0.5f;

    // Carrier ratio: freq_2 quantised toward zero to 1/128, plus detune, scaled down.
    const float freq_2_q = static_cast<float>(trunc_to_i32(v->freq_2.current * 128.0f)) * 0.0078125f;
    v->sine_ratio = (freq_2_q + v->detune.current) * 0.01f;
}

void loc_prepare_block(zq_plugin_voice_s *voice, uint32_t num_frames, float freq_hz, float note,
                       float /*aux_a*/, float /*aux_b*/) {
    osc_voice_s *v = as_osc(voice);
    const float *p = as_osc(voice->shared)->param_values;
    const float *m = v->mod_values;
    const float r = num_frames > 0 ? 1.0f / static_cast<float>(num_frames) : 0.0f;

    // Targets: each parameter mapped onto its working range plus its modulation.
    ramp_to(v->phase_inc, freq_hz / oversampled_rate(v), num_frames, r);
    ramp_to(v->note, note, num_frames, r);
    ramp_to(v->freq_2, (p[param_freq_2] * 7.875f + 0.125f) + m[mod_freq_2], num_frames, r);
    ramp_to(v->fm, p[param_fm] * 8.0f + m[mod_fm], num_frames, r);
    ramp_to(v->cutoff, p[param_cutoff] + m[mod_cutoff], num_frames, r);
    ramp_to(v->res, p[param_res] + m[mod_res], num_frames, r);
    ramp_to(v->vsync_off, (p[param_vsync_off] * 8.0f - 4.0f) + m[mod_vsync_off], num_frames, r);
    ramp_to(v->flt_off, (p[param_flt_off] - 0.5f) + m[mod_flt_off], num_frames, r);
    ramp_to(v->color, (p[param_color] * 3.99f + 0.01f) + m[mod_color], num_frames, r);
    ramp_to(v->detune, m[mod_detune], num_frames, r);

    cook_block(v);
}

// --- note-on ---------------------------------------------------------------

// One step of a 16-bit xorshift generator (7, 9, 13); never leaves 0 or
// reaches it.
inline uint16_t xorshift16(uint16_t state) {
    uint32_t x = state;
    x ^= x >> 7;
    x ^= (x << 9) & 0xFFFFu;
    x ^= x >> 13;
    return static_cast<uint16_t>(x);
}

// Top 12 bits of a generator state as a signed number, -2048 .. 2047, scaled
// to periods (2^-11) and by phase_rand.
inline float noise_to_offset(uint16_t x, float phase_rand) {
    const int32_t r = static_cast<int16_t>(static_cast<uint16_t>(x & 0xFFF0u)) >> 4;
    return (static_cast<float>(r) * 0.00048828125f) * phase_rand;
}

void loc_note_on(zq_plugin_voice_s *voice, int32_t flag, uint8_t /*note*/, float /*velocity*/) {
    if (flag != 0) return;
    osc_voice_s *v = as_osc(voice);
    const float phase_rand = as_osc(voice->shared)->param_values[param_phase_rand];

    // Modulation starts from nothing at every note.
    for (uint32_t i = 0; i < num_mods; ++i) v->mod_values[i] = 0.0f;

    // Phases and filters restart; block constants wait for the next prepare_block.
    v->master_phase = 0.0f;
    v->sine_phase = 0.0f;
    v->filter1 = osc_filter_s{};
    v->filter2 = osc_filter_s{};
    v->filter1_coef = 0.0f;
    v->filter2_coef = 0.0f;
    v->damping = 0.0f;
    v->damping2 = 0.0f;
    v->sine_ratio = 0.0f;

    // Random start phases, one generator step each.
    v->noise_state_a = xorshift16(v->noise_state_a);
    v->sine_phase_offset = noise_to_offset(v->noise_state_a, phase_rand);
    v->noise_state_b = xorshift16(v->noise_state_b);
    v->master_phase_offset = noise_to_offset(v->noise_state_b, phase_rand);
}

// --- render ----------------------------------------------------------------

// The baseline, AVX2 or AVX-512 loop, as settled when the descriptor was
// built; all give the same bits (see osc_render.h).
void loc_process_replace(zq_plugin_voice_s *voice, int32_t /*in_mono*/, const float * /*input*/,
                         float *output, uint32_t num_frames) {
    switch (support::active_simd_path()) {
    case support::simd_avx512: render_pipelined_avx512(as_osc(voice), output, num_frames); break;
    case support::simd_avx2: render_pipelined_avx2(as_osc(voice), output, num_frames); break;
    default: render_pipelined_sse2(as_osc(voice), output, num_frames); break;
    }
}

// --- descriptor ------------------------------------------------------------

// Builds a new descriptor; null when memory runs out, or when TORVU_SIMD
// forced a render path this machine does not run (support/simd_path.h says
// so on standard error). The sine table is constant data of the library and
// complete before the first call, so the builder has nothing to rebuild.
zq_plugin_info_s *build_descriptor() {
    if (!support::settle_simd_path(plugin_id)) return nullptr;
    zq_plugin_info_s *info = static_cast<zq_plugin_info_s *>(malloc(sizeof(zq_plugin_info_s)));
    if (!info) return nullptr;
    memset(info, 0, sizeof(zq_plugin_info_s));

    info->head_word = ZQ_PLUGIN_HEAD_WORD;
    info->id = plugin_id;
    info->author = plugin_author;
    info->name = plugin_name;
    info->short_name = plugin_name;
    info->word_a = ZQ_PLUGIN_WORD_A;
    info->word_b = ZQ_PLUGIN_WORD_B;
    info->num_params = num_params;
    info->num_mods = num_mods;

    // One release function behind all three delete slots (loc_release).
    info->shared_new = loc_shared_new;
    info->shared_delete = reinterpret_cast<zq_shared_delete_fn>(loc_release);
    info->voice_new = loc_voice_new;
    info->voice_delete = reinterpret_cast<zq_voice_delete_fn>(loc_release);
    info->set_sample_rate = loc_set_sample_rate;
    info->get_param_name = loc_get_param_name;
    info->get_param_reset = loc_get_param_reset;
    info->get_param_value = loc_get_param_value;
    info->set_param_value = loc_set_param_value;
    info->get_mod_name = loc_get_mod_name;
    info->set_mod_value = loc_set_mod_value;
    info->prepare_block = loc_prepare_block;
    info->note_on = loc_note_on;
    info->process_replace = loc_process_replace;
    info->plugin_exit = reinterpret_cast<zq_plugin_exit_fn>(loc_release);
    return info;
}

}  // namespace
}  // namespace torvu::plugins::osc_voice_1b

extern "C" ZQ_PLUGIN_EXPORT zq_plugin_info_s *zq_plugin_init(int32_t index) {
    if (index != 0) return nullptr;
    return torvu::plugins::osc_voice_1b::build_descriptor();
}
