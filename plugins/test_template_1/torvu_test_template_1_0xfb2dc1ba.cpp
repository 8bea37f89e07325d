// test_template_1: two banks of four table sines plus the audio input,
// scaled, limited to just under full scale and quantised to 2^-20.
//
// Exports zq_plugin_init and test_template_1_init; every other function is
// internal and reached only through the descriptor.
#include "template_render.h"
#include "test_template_1_voice.h"

#include <support/simd_path.h>
#include <zq_plugin.h>

#include <cstdint>
#include <cstdlib>

namespace torvu::plugins::test_template_1 {
namespace {

constexpr char plugin_id[] = "test_template_1_0xfb2dc1ba";
constexpr char plugin_author[] = "";
constexpr char plugin_name[] = "test_template_1";
constexpr char amp_name[] = "amp";
constexpr float amp_reset = 0.5f;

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

// The render loop lives in template_render.h in three forms with the same
// output bits; the widest one the processor runs is taken, unless
// TORVU_SIMD asked for another.
void loc_process_replace(zq_plugin_voice_s *voice, int32_t in_mono, const float *input,
                         float *output, uint32_t num_frames) {
    switch (support::active_simd_path()) {
    case support::simd_avx512: render_avx512(as_voice(voice), in_mono, input, output, num_frames); break;
    case support::simd_avx2: render_avx2(as_voice(voice), in_mono, input, output, num_frames); break;
    default: render_scalar(as_voice(voice), in_mono, input, output, num_frames); break;
    }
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
// rebuild; it settles the render path (once per process) before any voice
// can exist, and gives no descriptor where TORVU_SIMD forced a path this
// machine does not run (support/simd_path.h says so on standard error).
extern "C" ZQ_PLUGIN_EXPORT zq_plugin_info_s *test_template_1_init(void) {
    using namespace torvu::plugins::test_template_1;

    if (!torvu::support::settle_simd_path(plugin_id)) return nullptr;
    auto *d = static_cast<zq_plugin_info_s *>(std::calloc(1, sizeof(zq_plugin_info_s)));
    if (!d) return nullptr;

    d->head_word = ZQ_PLUGIN_HEAD_WORD;
    d->id = plugin_id;
    d->author = plugin_author;
    d->name = plugin_name;
    d->short_name = plugin_name;
    d->word_a = ZQ_PLUGIN_WORD_A;
    d->word_b = ZQ_PLUGIN_WORD_B;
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
