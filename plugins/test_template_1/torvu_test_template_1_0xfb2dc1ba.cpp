// test_template_1: two banks of four table sines plus the audio input,
// scaled, limited to just under full scale and quantised to 2^-20.
//
// Exports zq_plugin_init and test_template_1_init; every other function is
// internal and reached only through the descriptor.
#include "test_template_1_voice.h"

#include <support/sine_table.h>
#include <zq_plugin.h>

#include <cstdint>
#include <cstdlib>

namespace torvu::plugins::test_template_1 {
namespace {

using support::sine_lookup;
using support::wrap_phase;

constexpr char plugin_id[] = "test_template_1_0xfb2dc1ba";
constexpr char plugin_author[] = "";
constexpr char plugin_name[] = "test_template_1";
constexpr char amp_name[] = "amp";
constexpr float amp_reset = 0.5f;

// Frequency ratio and weight of each partial: first bank on the harmonics
// 1..4, second bank on 1.5..4.5; within a bank the weights fall 1, 1/2,
// 1/4, 1/16.
constexpr float partial_ratio[num_partials] = {1.0f, 2.0f, 3.0f, 4.0f, 1.5f, 2.5f, 3.5f, 4.5f};

// Limiter bounds: the floats nearest +-0.999. After the quantiser they come
// out as +-0.99899959564208984375.
constexpr float limit_hi = 0.999f;
constexpr float limit_lo = -0.999f;

// Adding and removing 10 rounds to a multiple of 2^-20 (the spacing of
// floats in [8, 16)), ties to even.
constexpr float quantise_offset = 10.0f;

tpl_shared_s *as_shared(zq_plugin_shared_s *shared) { return reinterpret_cast<tpl_shared_s *>(shared); }
const tpl_shared_s *as_shared(const zq_plugin_shared_s *shared) {
    return reinterpret_cast<const tpl_shared_s *>(shared);
}
tpl_voice_s *as_voice(zq_plugin_voice_s *voice) { return reinterpret_cast<tpl_voice_s *>(voice); }

// --- records ----------------------------------------------------------------

zq_plugin_shared_s *loc_shared_new(const zq_plugin_info_s *info) {
    auto *s = static_cast<tpl_shared_s *>(std::calloc(1, sizeof(tpl_shared_s)));
    if (!s) return nullptr;
    s->head.info = info;
    s->param_values[0] = amp_reset;
    return &s->head;
}

void loc_shared_delete(zq_plugin_shared_s *shared) { std::free(shared); }

zq_plugin_voice_s *loc_voice_new(const zq_plugin_info_s *info, uint32_t /*aux*/) {
    auto *v = static_cast<tpl_voice_s *>(std::calloc(1, sizeof(tpl_voice_s)));
    if (!v) return nullptr;
    v->head.info = info;
    return &v->head;
}

void loc_voice_delete(zq_plugin_voice_s *voice) { std::free(voice); }

void loc_set_sample_rate(zq_plugin_voice_s *voice, float sample_rate) {
    as_voice(voice)->sample_rate = sample_rate;
}

// --- parameters and modulation ----------------------------------------------

const char *loc_get_param_name(const zq_plugin_info_s * /*info*/, uint32_t /*param_idx*/) {
    return amp_name;
}

float loc_get_param_reset(const zq_plugin_info_s * /*info*/, uint32_t /*param_idx*/) {
    return amp_reset;
}

// An index past the last parameter reads as 0 rather than beyond the record.
float loc_get_param_value(const zq_plugin_shared_s *shared, uint32_t param_idx) {
    if (param_idx >= num_params) return 0.0f;
    return as_shared(shared)->param_values[param_idx];
}

// An index past the last parameter is ignored.
void loc_set_param_value(zq_plugin_shared_s *shared, uint32_t param_idx, float value) {
    if (param_idx >= num_params) return;
    as_shared(shared)->param_values[param_idx] = value;
}

const char *loc_get_mod_name(const zq_plugin_info_s * /*info*/, uint32_t /*mod_idx*/) {
    return amp_name;
}

// An index past the last modulation input is ignored.
void loc_set_mod_value(zq_plugin_voice_s *voice, uint32_t mod_idx, float value, uint32_t /*aux*/) {
    if (mod_idx >= num_mods) return;
    as_voice(voice)->mod_values[mod_idx] = value;
}

// --- block preparation and note-on ------------------------------------------

// Linear ramps of the phase increment and the amplitude level towards this
// block's targets: a jump for an empty block, otherwise one step per frame
// so that the block's last frame lands on the target.
void loc_prepare_block(zq_plugin_voice_s *voice, uint32_t num_frames, float freq_hz, float /*note*/,
                       float /*aux_a*/, float /*aux_b*/) {
    tpl_voice_s *v = as_voice(voice);
    const tpl_shared_s *s = as_shared(v->head.shared);

    // targets: periods per frame, and parameter plus modulation
    const float inc_target = freq_hz / v->sample_rate;
    const float amp_target = s->param_values[0] + v->mod_values[0];

    if (num_frames == 0) {
        v->phase_inc = inc_target;
        v->amp_level = amp_target;
        v->phase_inc_step = 0.0f;
        v->amp_step = 0.0f;
        return;
    }
    const float r = 1.0f / static_cast<float>(num_frames);
    v->phase_inc_step = (inc_target - v->phase_inc) * r;
    v->amp_step = (amp_target - v->amp_level) * r;
}

// Flag 0 restarts every partial at phase 0 and drops the modulation; the
// ramps run on, so a new note glides from where the last one stood.
void loc_note_on(zq_plugin_voice_s *voice, int32_t flag, uint8_t /*note*/, float /*velocity*/) {
    if (flag != 0) return;
    tpl_voice_s *v = as_voice(voice);
    for (int j = 0; j < num_partials; ++j) v->partial_phase[j] = 0.0f;
    v->mod_values[0] = 0.0f;
}

// --- render -----------------------------------------------------------------

// Additive render: eight truncated table sines in two banks, plus the input,
// mixed, doubled-level gain, hard limit, 2^-20 quantiser; mono to both
// channels.
void loc_process_replace(zq_plugin_voice_s *voice, int32_t in_mono, const float *input,
                         float *output, uint32_t num_frames) {
    if (num_frames == 0) return;
    tpl_voice_s *v = as_voice(voice);

    const float inc_step = v->phase_inc_step;
    const float amp_step = v->amp_step;
    const uint32_t in_stride = in_mono != 0 ? 1u : 2u;
    float inc = v->phase_inc;
    float amp = v->amp_level;
    float phase[num_partials];
    for (int j = 0; j < num_partials; ++j) phase[j] = v->partial_phase[j];

    for (uint32_t k = 0; k < num_frames; ++k) {
        // input sample: every float, or the first of each pair
        const float x = input[k * in_stride];

        // read each partial at its stored phase, then advance it by its
        // multiple of this frame's increment
        float s[num_partials];
        for (int j = 0; j < num_partials; ++j) {
            const float p = phase[j];
            s[j] = sine_lookup(wrap_phase(p));
            phase[j] = wrap_phase(p + partial_ratio[j] * inc);
        }

        // first bank, weights 1, 1/2, 1/4, 1/16
        const float a = ((s[0] + s[1] * 0.5f) + s[2] * 0.25f) + s[3] * 0.0625f;
        // plus the input
        const float t = a + x;
        // second bank, same weights
        const float b = ((s[4] + s[5] * 0.5f) + s[6] * 0.25f) + s[7] * 0.0625f;
        // mix down by a quarter
        const float m = (b + t) * 0.25f;
        // gain: twice the level, so 0.5 is unity
        float y = (amp + amp) * m;
        // hard limit just under full scale (NaN passes)
        if (y > limit_hi) y = limit_hi;
        if (y < limit_lo) y = limit_lo;
        // quantise to 2^-20, each operation rounded
        const float out = (y + quantise_offset) - quantise_offset;

        // same sample on both channels
        output[2 * k] = out;
        output[2 * k + 1] = out;

        // advance the ramps after the frame is formed
        inc += inc_step;
        amp += amp_step;
    }

    v->phase_inc = inc;
    v->amp_level = amp;
    for (int j = 0; j < num_partials; ++j) v->partial_phase[j] = phase[j];
}

// --- descriptor -------------------------------------------------------------

void loc_plugin_exit(zq_plugin_info_s *info) { std::free(info); }

// The template answers every optional query with its fixed "nothing here".
int32_t loc_query_dynamic_param_preset_values(zq_plugin_shared_s *, uint32_t, float *, uint32_t) {
    return 0;
}
int32_t loc_query_dynamic_param_preset_name(zq_plugin_shared_s *, uint32_t, uint32_t, char *,
                                            uint32_t) {
    return 0;
}
const char *loc_get_param_group_name(const zq_plugin_info_s *, uint32_t) { return nullptr; }
int32_t loc_get_param_group_idx(const zq_plugin_info_s *, uint32_t) { return -1; }
int32_t loc_get_array_param_size(const zq_plugin_info_s *, uint32_t) { return 0; }
int32_t loc_get_array_param_num_variations(const zq_plugin_info_s *, uint32_t) { return 0; }
void *loc_get_array_param_variation_ptr(zq_plugin_shared_s *, uint32_t, uint32_t) { return nullptr; }
void loc_set_array_param_edit_variation_idx(zq_plugin_shared_s *, uint32_t, int32_t) {}
const char *loc_get_array_param_element_name(const zq_plugin_info_s *, uint32_t, uint32_t) {
    return nullptr;
}
int32_t loc_get_array_param_element_value_range(const zq_plugin_info_s *, uint32_t, uint32_t,
                                                float *, float *, float *, float *, uint32_t *) {
    return 0;
}
float loc_get_array_param_element_reset(const zq_plugin_info_s *, uint32_t, uint32_t) {
    return -999999.0f;
}
void loc_set_bpm(zq_plugin_voice_s *, float) {}
const char *loc_get_param_section_name(const zq_plugin_info_s *, uint32_t) { return nullptr; }
int32_t loc_get_param_section_idx(const zq_plugin_info_s *, uint32_t) { return -1; }
void loc_update_lut(const zq_plugin_info_s *, uint32_t, const float *, uint32_t) {}

}  // namespace
}  // namespace torvu::plugins::test_template_1

// The descriptor builder. The sine table is complete in the library's
// constant data from load time, so building a descriptor has nothing to
// rebuild.
extern "C" ZQ_PLUGIN_EXPORT zq_plugin_info_s *test_template_1_init(void) {
    using namespace torvu::plugins::test_template_1;

    auto *d = static_cast<zq_plugin_info_s *>(std::calloc(1, sizeof(zq_plugin_info_s)));
    if (!d) return nullptr;

    d->head_word = 2;
    d->id = plugin_id;
    d->author = plugin_author;
    d->name = plugin_name;
    d->short_name = plugin_name;
    d->word_a = 2;
    d->word_b = 1;
    d->num_params = num_params;
    d->num_mods = num_mods;

    d->shared_new = loc_shared_new;
    d->shared_delete = loc_shared_delete;
    d->voice_new = loc_voice_new;
    d->voice_delete = loc_voice_delete;
    d->set_sample_rate = loc_set_sample_rate;
    d->get_param_name = loc_get_param_name;
    d->get_param_reset = loc_get_param_reset;
    d->get_param_value = loc_get_param_value;
    d->set_param_value = loc_set_param_value;
    d->get_mod_name = loc_get_mod_name;
    d->set_mod_value = loc_set_mod_value;
    d->prepare_block = loc_prepare_block;
    d->note_on = loc_note_on;
    d->process_replace = loc_process_replace;
    d->plugin_exit = loc_plugin_exit;

    d->query_dynamic_param_preset_values = loc_query_dynamic_param_preset_values;
    d->query_dynamic_param_preset_name = loc_query_dynamic_param_preset_name;
    d->get_param_group_name = loc_get_param_group_name;
    d->get_param_group_idx = loc_get_param_group_idx;
    d->get_array_param_size = loc_get_array_param_size;
    d->get_array_param_num_variations = loc_get_array_param_num_variations;
    d->get_array_param_variation_ptr = loc_get_array_param_variation_ptr;
    d->set_array_param_edit_variation_idx = loc_set_array_param_edit_variation_idx;
    d->get_array_param_element_name = loc_get_array_param_element_name;
    d->get_array_param_element_value_range = loc_get_array_param_element_value_range;
    d->get_array_param_element_reset = loc_get_array_param_element_reset;
    d->set_bpm = loc_set_bpm;
    d->get_param_section_name = loc_get_param_section_name;
    d->get_param_section_idx = loc_get_param_section_idx;
    d->update_lut = loc_update_lut;
    return d;
}

// Entry point: index 0 is the template's descriptor, any other index none.
extern "C" ZQ_PLUGIN_EXPORT zq_plugin_info_s *zq_plugin_init(int32_t index) {
    if (index != 0) return nullptr;
    return test_template_1_init();
}
