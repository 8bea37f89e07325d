/*
 * The negative controls of the real-time check: a small plugin (one
 * parameter, one modulation input, a sine voice) whose slots are real-time
 * safe unless one UNSAFE_* define breaks one of them in one way:
 *
 *   UNSAFE_PROCESS_ALLOCATES  process_replace takes scratch memory from malloc
 *   UNSAFE_PREPARE_LOCKS      prepare_block locks a mutex
 *   UNSAFE_NOTE_ON_WRITES     note_on writes to a file descriptor (a system call)
 *   UNSAFE_PARAM_ALLOCATES    set_param_value keeps a copy in calloc'd memory
 *   UNSAFE_MOD_SLEEPS         set_mod_value sleeps for a microsecond
 *
 * The real-time check must stop at each of them and name the call, and
 * pass the plugin built without any.
 */
#include <zq_plugin.h>

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The head must stay the first member: the host holds only a pointer to it, and the functions
   below cast that pointer back to the whole record. */
typedef struct {
    zq_plugin_shared_s head;
    float param_values[1];
} un_shared_s;

/* The same layout rule applies here: head first, so that the voice pointer and the record pointer
   are the same address. */
typedef struct {
    zq_plugin_voice_s head;
    float sample_rate;
    float mod_values[1];
    /* The phase counts cycles, not radians, and inc is cycles per frame. prepare_block sets inc
       and level, and process_replace carries phase from block to block. */
    float phase, inc, level;
} un_voice_s;

#if defined(UNSAFE_PREPARE_LOCKS)
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
#endif
#if defined(UNSAFE_PROCESS_ALLOCATES) || defined(UNSAFE_PARAM_ALLOCATES)
/* Storing the pointer in a volatile global makes the allocation visible outside the function, so
   the compiler cannot drop the malloc or calloc together with its free. */
static void *volatile g_keep;
#endif

static zq_plugin_shared_s *loc_shared_new(const zq_plugin_info_s *info) {
    un_shared_s *s = (un_shared_s *)calloc(1, sizeof *s);
    if (!s) return NULL;
    s->head.info = info;
    /* This start value has to agree with what loc_get_param_reset reports. */
    s->param_values[0] = 0.5f;
    return &s->head;
}
/* Freeing the head frees the whole record, because both start at the same address. */
static void loc_shared_delete(zq_plugin_shared_s *s) { free(s); }

static zq_plugin_voice_s *loc_voice_new(const zq_plugin_info_s *info, uint32_t aux) {
    (void)aux;
    /* Zeroed memory leaves sample_rate at 0 and the shared pointer null. The host must set both
       before prepare_block, which divides by the one and reads through the other. */
    un_voice_s *v = (un_voice_s *)calloc(1, sizeof *v);
    if (!v) return NULL;
    v->head.info = info;
    return &v->head;
}
static void loc_voice_delete(zq_plugin_voice_s *v) { free(v); }

static void loc_set_sample_rate(zq_plugin_voice_s *v, float rate) { ((un_voice_s *)v)->sample_rate = rate; }
static const char *loc_get_param_name(const zq_plugin_info_s *info, uint32_t i) {
    (void)info;
    (void)i;
    return "level";
}
static float loc_get_param_reset(const zq_plugin_info_s *info, uint32_t i) {
    (void)info;
    (void)i;
    return 0.5f;
}
static float loc_get_param_value(const zq_plugin_shared_s *s, uint32_t i) {
    return i < 1 ? ((const un_shared_s *)s)->param_values[i] : 0.0f;
}
static void loc_set_param_value(zq_plugin_shared_s *s, uint32_t i, float value) {
    /* A bad index returns before the unsafe code, so this control trips only on a call with index
       0. */
    if (i >= 1) return;
#if defined(UNSAFE_PARAM_ALLOCATES)
    float *copy = (float *)calloc(1, sizeof(float));
    if (copy) *copy = value;
    g_keep = copy;
    free(copy);
#endif
    ((un_shared_s *)s)->param_values[i] = value;
}
static const char *loc_get_mod_name(const zq_plugin_info_s *info, uint32_t i) {
    (void)info;
    (void)i;
    return "level";
}
static void loc_set_mod_value(zq_plugin_voice_s *v, uint32_t i, float value, uint32_t aux) {
    (void)aux;
    /* As with the parameter, only index 0 reaches the sleep and the store. */
    if (i >= 1) return;
#if defined(UNSAFE_MOD_SLEEPS)
    usleep(1);
#endif
    ((un_voice_s *)v)->mod_values[i] = value;
}
/* The block length is ignored: there are no ramps, so the new increment and level apply in full
   from the next frame, even after an empty block. */
static void loc_prepare_block(zq_plugin_voice_s *voice, uint32_t n, float freq, float note, float a, float b) {
    (void)n;
    (void)note;
    (void)a;
    (void)b;
    un_voice_s *v = (un_voice_s *)voice;
#if defined(UNSAFE_PREPARE_LOCKS)
    pthread_mutex_lock(&g_lock);
#endif
    /* For example, 220 Hz at 44100 Hz gives about 0.005 cycles per frame. */
    v->inc = freq / v->sample_rate;
    /* A parameter of 0.25 with modulation 0.1 gives a level of 0.35; the sum is not limited. */
    v->level = ((const un_shared_s *)voice->shared)->param_values[0] + v->mod_values[0];
#if defined(UNSAFE_PREPARE_LOCKS)
    pthread_mutex_unlock(&g_lock);
#endif
}
static void loc_note_on(zq_plugin_voice_s *voice, int32_t flag, uint8_t note, float velocity) {
    (void)note;
    (void)velocity;
    /* A nonzero flag leaves the voice untouched and also skips the write, which sends zero bytes
       and so is a system call without visible output. */
    if (flag != 0) return;
    un_voice_s *v = (un_voice_s *)voice;
#if defined(UNSAFE_NOTE_ON_WRITES)
    (void)!write(2, "", 0);
#endif
    v->phase = 0.0f;
    /* Modulation is cleared here, so a host has to set it after note_on and before prepare_block
       for it to count. */
    v->mod_values[0] = 0.0f;
}
static void loc_process_replace(zq_plugin_voice_s *voice, int32_t in_mono, const float *in, float *out,
                                uint32_t n) {
    (void)in_mono;
    (void)in;
    un_voice_s *v = (un_voice_s *)voice;
    float *y = out;
#if defined(UNSAFE_PROCESS_ALLOCATES)
    /* An empty block allocates nothing, so this control needs a block with frames to trip. */
    y = n ? (float *)malloc(2 * sizeof(float) * n) : NULL;
    g_keep = y;
    /* With no scratch memory the loop writes straight to out, and the copy and free below are
       skipped. */
    if (!y) y = out;
#endif
    for (uint32_t k = 0; k < n; ++k) {
        const float s = v->level * sinf(6.2831853f * v->phase);
        y[2 * k] = y[2 * k + 1] = s;
        v->phase += v->inc;
        /* Subtracting the floor wraps in both directions: 1.1 becomes 0.1, and -0.1 becomes 0.9. */
        v->phase -= floorf(v->phase);
    }
    if (y != out) {
        memcpy(out, y, 2 * sizeof(float) * n);
        free(y);
    }
}
/* The shared and voice records keep pointers to this descriptor, so it should be the last thing
   released. */
static void loc_plugin_exit(zq_plugin_info_s *info) { free(info); }

ZQ_PLUGIN_EXPORT zq_plugin_info_s *zq_plugin_init(int32_t index) {
    if (index != 0) return NULL;
    /* calloc leaves every field that is not set below at zero. The caller holds the descriptor
       until it passes it to plugin_exit. */
    zq_plugin_info_s *d = (zq_plugin_info_s *)calloc(1, sizeof *d);
    if (!d) return NULL;
    d->head_word = ZQ_PLUGIN_HEAD_WORD;
    d->id = d->name = d->short_name = "unsafe";
    d->author = "";
    d->word_a = ZQ_PLUGIN_WORD_A;
    d->word_b = ZQ_PLUGIN_WORD_B;
    /* Both counts match the one-element arrays in the records and the index checks in the setters,
       so they have to change together. */
    d->num_params = 1;
    d->num_mods = 1;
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
