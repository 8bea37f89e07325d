/*
 * sine_plugin.c - the smallest complete plugin of the zq_plugin interface:
 * one sine oscillator per voice, with a level and a stereo position.
 *
 *   parameter 0  "level"  reset 0.5  0 ... 1 -> amplitude 0 ... 1
 *   parameter 1  "pan"    reset 0.5  0 left, 0.5 centre (both at full
 *                                    level), 1 right
 *   modulation inputs "level" and "pan", added to the parameters
 *
 * Signal chain, per frame: sine of the phase, times the left and the right
 * gain; then the phase advances by one frame's increment and every ramp by
 * its step. README.md next to this file walks through it.
 *
 * Build (Linux):  cc -shared -fPIC -O2 -ffp-contract=off \
 *                   $(pkg-config --cflags zq-plugin) sine_plugin.c -o sine_plugin.so -lm
 */
#include <zq_plugin.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* --- the plugin's constant tables ------------------------------------------ */

enum { PARAM_LEVEL, PARAM_PAN, NUM_PARAMS };
enum { MOD_LEVEL, MOD_PAN, NUM_MODS };

static const char *const param_names[NUM_PARAMS] = {"level", "pan"};
static const float param_resets[NUM_PARAMS] = {0.5f, 0.5f};
static const char *const mod_names[NUM_MODS] = {"level", "pan"};

/* --- records ------------------------------------------------------------------ */

/* One per plugin instance: the interface's head, then the parameter values. */
typedef struct {
    zq_plugin_shared_s head;
    float param_values[NUM_PARAMS]; /* as the host stored them, unlimited */
} sine_shared_s;

/* A value that moves linearly over a block: `current` is used for the next
 * frame, then `step` is added to it. */
typedef struct {
    float current;
    float step;
} sine_ramp_s;

/* One per voice: the interface's head, then the sample rate (where the
 * interface expects it) and the voice's own state. */
typedef struct {
    zq_plugin_voice_s head;
    float sample_rate;            /* frames per second, set by the host */
    float mod_values[NUM_MODS];   /* cleared by every note_on */
    float phase;                  /* periods, in [0, 1) */
    sine_ramp_s inc;              /* phase increment, periods per frame */
    sine_ramp_s gain_l, gain_r;   /* output gain of each channel */
} sine_voice_s;

ZQ_STATIC_ASSERT(offsetof(sine_shared_s, param_values) == ZQ_SHARED_HEAD_SIZE,
                 "parameters start at byte 128 of the shared record");
ZQ_STATIC_ASSERT(offsetof(sine_voice_s, sample_rate) == ZQ_VOICE_HEAD_SIZE,
                 "the sample rate starts the private part of the voice record");

static sine_shared_s *as_shared(zq_plugin_shared_s *s) { return (sine_shared_s *)s; }
static const sine_shared_s *as_const_shared(const zq_plugin_shared_s *s) {
    return (const sine_shared_s *)s;
}
static sine_voice_s *as_voice(zq_plugin_voice_s *v) { return (sine_voice_s *)v; }

/* --- records: create and release ------------------------------------------- */

static zq_plugin_shared_s *loc_shared_new(const zq_plugin_info_s *info) {
    sine_shared_s *s = (sine_shared_s *)calloc(1, sizeof *s); /* every byte zero */
    if (!s) return NULL;
    s->head.info = info;
    for (int i = 0; i < NUM_PARAMS; ++i) s->param_values[i] = param_resets[i];
    return &s->head;
}

static void loc_shared_delete(zq_plugin_shared_s *shared) { free(shared); }

static zq_plugin_voice_s *loc_voice_new(const zq_plugin_info_s *info, uint32_t aux) {
    (void)aux;
    sine_voice_s *v = (sine_voice_s *)calloc(1, sizeof *v); /* shared null, rate 0 */
    if (!v) return NULL;
    v->head.info = info;
    return &v->head;
}

static void loc_voice_delete(zq_plugin_voice_s *voice) { free(voice); }

static void loc_set_sample_rate(zq_plugin_voice_s *voice, float sample_rate) {
    as_voice(voice)->sample_rate = sample_rate;
}

/* --- parameters and modulation ------------------------------------------------ */

/* The interface leaves indices past the end to the host's care; answering
 * them harmlessly costs one comparison. */
static const char *loc_get_param_name(const zq_plugin_info_s *info, uint32_t param_idx) {
    (void)info;
    return param_idx < NUM_PARAMS ? param_names[param_idx] : "";
}

static float loc_get_param_reset(const zq_plugin_info_s *info, uint32_t param_idx) {
    (void)info;
    return param_idx < NUM_PARAMS ? param_resets[param_idx] : 0.0f;
}

static float loc_get_param_value(const zq_plugin_shared_s *shared, uint32_t param_idx) {
    return param_idx < NUM_PARAMS ? as_const_shared(shared)->param_values[param_idx] : 0.0f;
}

/* Stored as given: the mapping onto working ranges happens in prepare_block. */
static void loc_set_param_value(zq_plugin_shared_s *shared, uint32_t param_idx, float value) {
    if (param_idx < NUM_PARAMS) as_shared(shared)->param_values[param_idx] = value;
}

static const char *loc_get_mod_name(const zq_plugin_info_s *info, uint32_t mod_idx) {
    (void)info;
    return mod_idx < NUM_MODS ? mod_names[mod_idx] : "";
}

static void loc_set_mod_value(zq_plugin_voice_s *voice, uint32_t mod_idx, float value,
                              uint32_t aux) {
    (void)aux;
    if (mod_idx < NUM_MODS) as_voice(voice)->mod_values[mod_idx] = value;
}

/* --- block preparation ---------------------------------------------------------- */

/* Sets a ramp towards `target`, reached after `num_frames` frames; a jump
 * when the block has no frames. */
static void ramp_to(sine_ramp_s *r, float target, uint32_t num_frames) {
    if (num_frames == 0) {
        r->current = target;
        r->step = 0.0f;
    } else {
        r->step = (target - r->current) * (1.0f / (float)num_frames);
    }
}

/* Keeps a gain in [0, 1]; NaN stays NaN, so a NaN setting is heard, not hidden. */
static float unit_clamp(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

static void loc_prepare_block(zq_plugin_voice_s *voice, uint32_t num_frames, float freq_hz,
                              float note, float aux_a, float aux_b) {
    (void)note, (void)aux_a, (void)aux_b; /* the pitch comes from freq_hz */
    sine_voice_s *v = as_voice(voice);
    const float *p = as_const_shared(voice->shared)->param_values;
    const float level = p[PARAM_LEVEL] + v->mod_values[MOD_LEVEL];
    const float pan = p[PARAM_PAN] + v->mod_values[MOD_PAN];

    /* Targets: periods per frame, and each channel's gain. The pan law keeps
     * both channels at full level in the centre and fades one of them out
     * towards the edges. */
    ramp_to(&v->inc, freq_hz / v->sample_rate, num_frames);
    ramp_to(&v->gain_l, level * unit_clamp(2.0f - 2.0f * pan), num_frames);
    ramp_to(&v->gain_r, level * unit_clamp(2.0f * pan), num_frames);
}

/* --- note-on ---------------------------------------------------------------------- */

static void loc_note_on(zq_plugin_voice_s *voice, int32_t flag, uint8_t note, float velocity) {
    (void)note, (void)velocity; /* the pitch comes from prepare_block */
    if (flag != 0) return;
    sine_voice_s *v = as_voice(voice);
    memset(v->mod_values, 0, sizeof v->mod_values);
    v->phase = 0.0f; /* every note starts at the sine's zero crossing */
}

/* --- render ----------------------------------------------------------------------- */

/* A sine oscillator: the state is copied into locals, the frames run in a
 * plain loop, and the state is stored back. Writes exactly 2 * num_frames
 * floats, reads none of them, allocates nothing. */
static void loc_process_replace(zq_plugin_voice_s *voice, int32_t in_mono, const float *input,
                                float *output, uint32_t num_frames) {
    (void)in_mono, (void)input; /* no audio input */
    sine_voice_s *v = as_voice(voice);
    const float two_pi = 6.28318530717958647692f;
    float phase = v->phase;
    sine_ramp_s inc = v->inc, gain_l = v->gain_l, gain_r = v->gain_r;

    for (uint32_t i = 0; i < num_frames; ++i) {
        const float s = sinf(two_pi * phase);
        output[2 * i] = s * gain_l.current;
        output[2 * i + 1] = s * gain_r.current;

        phase += inc.current;
        phase -= floorf(phase); /* back into [0, 1) */
        inc.current += inc.step;
        gain_l.current += gain_l.step;
        gain_r.current += gain_r.step;
    }

    v->phase = phase;
    v->inc = inc;
    v->gain_l = gain_l;
    v->gain_r = gain_r;
}

/* --- descriptor and entry point ----------------------------------------------- */

static void loc_plugin_exit(zq_plugin_info_s *info) { free(info); }

static zq_plugin_info_s *build_descriptor(void) {
    zq_plugin_info_s *d = (zq_plugin_info_s *)calloc(1, sizeof *d); /* unused slots null */
    if (!d) return NULL;
    d->head_word = ZQ_PLUGIN_HEAD_WORD;
    d->id = "zq_example_sine";
    d->author = "";
    d->name = "example sine";
    d->short_name = d->name; /* the same string object */
    d->word_a = ZQ_PLUGIN_WORD_A;
    d->word_b = ZQ_PLUGIN_WORD_B;
    d->num_params = NUM_PARAMS;
    d->num_mods = NUM_MODS;

    /* The 15 slots every usable plugin fills. */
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
    return d;
}

/* The only exported name. A new, independent descriptor for index 0; null
 * for any other index. */
ZQ_PLUGIN_EXPORT zq_plugin_info_s *zq_plugin_init(int32_t index) {
    return index == 0 ? build_descriptor() : NULL;
}
