/*
 * Small plugin libraries that zqhost must cope with, one source built with a
 * different define for each:
 *   FIXTURE_NULL_ENTRY    zq_plugin_init returns null for every index
 *   FIXTURE_ODD_NAMES     a working plugin whose strings hold quotes,
 *                         backslashes, control characters and bytes that are
 *                         not UTF-8, and whose reset values need all nine
 *                         digits (or are not finite) to print exactly
 *   FIXTURE_NAN_OUTPUT    FIXTURE_ODD_NAMES rendering NaN
 *
 * The working variants render silence when the host keeps the calling order
 * (shared record stored, positive sample rate, note_on, then one
 * prepare_block before each process_replace with the same frame count) and
 * NaN when it does not, so a host's mistake shows in its output.
 */
#include <zq_plugin.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(FIXTURE_NULL_ENTRY)

ZQ_PLUGIN_EXPORT zq_plugin_info_s *zq_plugin_init(int32_t index) {
    (void)index;
    return NULL;
}

#elif defined(FIXTURE_ODD_NAMES) || defined(FIXTURE_NAN_OUTPUT)

#define NUM_PARAMS 5
#define NUM_MODS 1

static const char k_id[] = "odd\"id\\x";
static const char k_name[] = "odd\tname\x1b[31m";
static const char k_author[] = "caf\xc3\xa9 \xff";
static const char *const k_param_names[NUM_PARAMS] = {"quote\"", "back\\slash", "nl\nx",
                                                      "\xe2\x82\xac", "nan"};
static const char *const k_mod_names[NUM_MODS] = {"m\x01"};

static float param_reset(uint32_t i) {
    switch (i) {
    case 0: return 0.1f;
    case 1: return 1e-7f;
    case 2: return -0.0f;
    case 3: return 3.40282347e38f;
    default: return NAN;
    }
}

typedef struct {
    zq_plugin_shared_s head;
    float param_values[NUM_PARAMS];
} odd_shared_s;

#define NOT_PREPARED 0xFFFFFFFFu

typedef struct {
    zq_plugin_voice_s head;
    float sample_rate;
    float mod_values[NUM_MODS];
    int32_t sounding;  /* a note_on with flag 0 has come */
    uint32_t prepared; /* frames announced by prepare_block, or NOT_PREPARED */
} odd_voice_s;

static zq_plugin_shared_s *odd_shared_new(const zq_plugin_info_s *info) {
    odd_shared_s *s = (odd_shared_s *)calloc(1, sizeof *s);
    if (!s) return NULL;
    s->head.info = info;
    for (uint32_t i = 0; i < NUM_PARAMS; ++i) s->param_values[i] = param_reset(i);
    return &s->head;
}
static void odd_shared_delete(zq_plugin_shared_s *s) { free(s); }
static zq_plugin_voice_s *odd_voice_new(const zq_plugin_info_s *info, uint32_t aux) {
    (void)aux;
    odd_voice_s *v = (odd_voice_s *)calloc(1, sizeof *v);
    if (!v) return NULL;
    v->head.info = info;
    v->prepared = NOT_PREPARED;
    return &v->head;
}
static void odd_voice_delete(zq_plugin_voice_s *v) { free(v); }
static void odd_set_sample_rate(zq_plugin_voice_s *v, float rate) {
    ((odd_voice_s *)v)->sample_rate = rate;
}
static const char *odd_param_name(const zq_plugin_info_s *info, uint32_t i) {
    (void)info;
    return k_param_names[i];
}
static float odd_param_reset(const zq_plugin_info_s *info, uint32_t i) {
    (void)info;
    return param_reset(i);
}
static float odd_get_param(const zq_plugin_shared_s *s, uint32_t i) {
    return ((const odd_shared_s *)s)->param_values[i];
}
static void odd_set_param(zq_plugin_shared_s *s, uint32_t i, float value) {
    ((odd_shared_s *)s)->param_values[i] = value;
}
static const char *odd_mod_name(const zq_plugin_info_s *info, uint32_t i) {
    (void)info;
    return k_mod_names[i];
}
static void odd_set_mod(zq_plugin_voice_s *v, uint32_t i, float value, uint32_t aux) {
    (void)aux;
    ((odd_voice_s *)v)->mod_values[i] = value;
}
static void odd_prepare_block(zq_plugin_voice_s *v, uint32_t n, float freq_hz, float note,
                              float aux_a, float aux_b) {
    (void)freq_hz, (void)note, (void)aux_a, (void)aux_b;
    ((odd_voice_s *)v)->prepared = n;
}
static void odd_note_on(zq_plugin_voice_s *v, int32_t flag, uint8_t note, float velocity) {
    (void)note, (void)velocity;
    if (flag != 0) return;
    memset(((odd_voice_s *)v)->mod_values, 0, sizeof(float) * NUM_MODS);
    ((odd_voice_s *)v)->sounding = 1;
}
/* Silence, or NaN when the calling order was broken. */
static void odd_process(zq_plugin_voice_s *v, int32_t in_mono, const float *input, float *output,
                        uint32_t n) {
    odd_voice_s *o = (odd_voice_s *)v;
    (void)in_mono, (void)input;
    int in_order = o->head.shared != NULL && o->sample_rate > 0.0f && o->sounding &&
                   o->prepared == n;
#if defined(FIXTURE_NAN_OUTPUT)
    in_order = 0;
#endif
    o->prepared = NOT_PREPARED;
    for (uint32_t i = 0; i < 2 * n; ++i) output[i] = in_order ? 0.0f : NAN;
}
static void odd_exit(zq_plugin_info_s *info) { free(info); }

ZQ_PLUGIN_EXPORT zq_plugin_info_s *zq_plugin_init(int32_t index) {
    if (index != 0) return NULL;
    zq_plugin_info_s *d = (zq_plugin_info_s *)calloc(1, sizeof *d);
    if (!d) return NULL;
    d->head_word = ZQ_PLUGIN_HEAD_WORD;
    d->id = k_id;
    d->author = k_author;
    d->name = k_name;
    d->short_name = k_name;
    d->word_a = ZQ_PLUGIN_WORD_A;
    d->word_b = ZQ_PLUGIN_WORD_B;
    d->num_params = NUM_PARAMS;
    d->num_mods = NUM_MODS;
    d->shared_new = odd_shared_new;
    d->shared_delete = odd_shared_delete;
    d->voice_new = odd_voice_new;
    d->voice_delete = odd_voice_delete;
    d->set_sample_rate = odd_set_sample_rate;
    d->get_param_name = odd_param_name;
    d->get_param_reset = odd_param_reset;
    d->get_param_value = odd_get_param;
    d->set_param_value = odd_set_param;
    d->get_mod_name = odd_mod_name;
    d->set_mod_value = odd_set_mod;
    d->prepare_block = odd_prepare_block;
    d->note_on = odd_note_on;
    d->process_replace = odd_process;
    d->plugin_exit = odd_exit;
    return d;
}

#else
#error "define one FIXTURE_* kind"
#endif
