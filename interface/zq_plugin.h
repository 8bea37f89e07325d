/*
 * zq_plugin.h - the binary interface between an audio host and a voice plugin.
 *
 * A plugin is a shared library that exports `zq_plugin_init`. The host calls
 * it with index 0 and receives a descriptor (`zq_plugin_info_s`): identity
 * strings, the number of parameters and modulation inputs, and a table of 55
 * operation slots. Everything else the host does goes through those slots.
 *
 * Plain C; compiles as C11 and C++. Includes only <stdint.h> and <stddef.h>.
 *
 * Terms
 *   sample   one 32-bit IEEE float.
 *   frame    one sample period; an output frame is two samples (left, right).
 *   block    the frames rendered by one `process_replace` call.
 *   phase    a float measured in periods (1.0 is one full period, never
 *            radians).
 *   record   a shared record (one per plugin instance, holds the parameter
 *            values) or a voice record (one per voice, holds the sample rate,
 *            the modulation values and all synthesis state).
 *   ramp     a value of the voice that `prepare_block` sets moving linearly,
 *            frame by frame, towards a target over the next block.
 *
 * Examples: a complete plugin in examples/sine_plugin/sine_plugin.c and a
 * complete host in examples/host_example/host_example.c (installed under
 * share/zq-plugin/examples/).
 *
 * Ownership
 *   The plugin allocates the descriptor and every record from the C heap. The
 *   host holds them and releases each one only through the plugin's own slot:
 *   `voice_delete`, `shared_delete`, and `plugin_exit` for the descriptor,
 *   which is released last. Strings returned by the descriptor and by the
 *   name slots are static: they outlive the descriptor and stay valid while
 *   the library is loaded.
 *
 * Calling order the plugins rely on
 *   1. `zq_plugin_init(0)` -> descriptor. Check it (see "Descriptor" below:
 *      the fixed words and the 15 slots every usable plugin fills).
 *   2. Per instance `shared_new`; parameters start at their reset values.
 *   3. Per voice `voice_new`, then store the shared record in `voice->shared`
 *      before any other slot is called on the voice, then `set_sample_rate`
 *      with a positive rate.
 *   4. Per note `note_on` with flag 0 (clears the modulation values), then
 *      `set_mod_value` for each non-zero modulation input, then a zero-frame
 *      block: `prepare_block(voice, 0, freq_hz, note, 0, 0)` and
 *      `process_replace(voice, in_mono, input, output, 0)`. The zero-frame
 *      `prepare_block` puts every ramp on its target, so the note's first
 *      sounding block starts at its own pitch, parameters and modulation;
 *      without it the first block glides there from wherever the voice's
 *      ramps stood (zero for a new voice, the previous note's values for a
 *      reused one).
 *   5. Per block `prepare_block(n)`, then `process_replace(n)` with the same n.
 *   6. Tear-down: voices, shared records, then `plugin_exit`.
 *
 * What a host must do (beyond the order above)
 *   - Pass an `input` buffer to every `process_replace`, also to plugins
 *     that have no audio input: `num_frames` frames at the stride `in_mono`
 *     names (one float per frame when it is non-zero, two when it is 0),
 *     zeros when the host has no audio for the voice. It must not overlap
 *     `output`. A plugin may read it without testing for null.
 *   - Give `prepare_block` one pitch in two forms: `freq_hz`, the frequency
 *     of the note in Hz, and `note`, the same pitch in note numbers (69 is
 *     A4, one unit a semitone, fractions for bends). In equal temperament
 *     with A4 at 440 Hz, freq_hz = 440 * 2^((note - 69) / 12). Plugins take
 *     their pitch from `freq_hz` and may use `note` for key tracking (the
 *     oscillator centres its filter on it); a host with another tuning
 *     passes its own frequency and, in `note`, the pitch the plugin should
 *     track (69 + 12 * log2(freq_hz / 440) keeps the two one pitch).
 *   - Keep `freq_hz` finite and positive. It may lie above half the
 *     sample rate (high notes at low rates); what a plugin then renders is
 *     its own affair, but it stays finite.
 *   - Give `note_on` the key (a MIDI note number, 0 to 127) and `velocity`
 *     as a float from 0 to 1 (the MIDI velocity divided by 127; 1 is the
 *     hardest). The pitch of a voice arrives only through `prepare_block`,
 *     and our plugins make no sound depend on `note_on`'s key or velocity:
 *     the host applies velocity, if it wants to, by scaling the voice's
 *     output (zqhost's voice pool multiplies it by velocity / 127).
 *
 * What a plugin may assume
 *   - The calls come in the order above, the arguments within the limits
 *     stated here and at each slot; `voice->shared` is live and set.
 *   - `input` is never null; `output` has room for 2 * num_frames floats.
 *   - Parameter values are stored as the host gives them (any float,
 *     NaN and infinities included: `set_param_value` neither clamps nor
 *     rounds). Each parameter maps the range 0 to 1 onto its working range
 *     (our plugins' tables: their READMEs), and a host that wants musical
 *     results sends values in [0, 1]. A plugin maps values outside that
 *     range by the same formula and should still give finite output for
 *     moderate ones (zqhost validate tries -4 to 4). How a modulation
 *     input combines with its parameter is the plugin's own; ours add it to
 *     the parameter of the same name (the oscillator after mapping).
 *
 * Threads
 *   No slot starts a thread, takes a lock or keeps thread-local state, so a
 *   host may call every slot from any thread, and a voice may move between
 *   threads from call to call. What must not overlap: two calls on one
 *   voice; a `set_param_value` and anything that reads or writes the same
 *   shared record (`get_param_value`, `set_param_value`, and `prepare_block`
 *   or `note_on` of a voice bound to it); a delete or `plugin_exit` and any
 *   use of what it frees. Everything else may run in parallel: different
 *   voices, also of one instance, touch no common writable data, and a
 *   descriptor request changes nothing that existing voices read (our sine
 *   tables are constant data of the library). Each slot repeats the rule
 *   that applies to it.
 *
 * Exports
 *   A host binds `zq_plugin_init` (ZQ_PLUGIN_ENTRY_NAME) by name and needs
 *   no other export. A library may export further entry points: the
 *   template also exports `test_template_1_init`, which builds a descriptor
 *   as `zq_plugin_init(0)` does. A host ignores them. `zqhost validate`
 *   accepts such further `*_init` entry points and fails any other export,
 *   since everything else is private to the library.
 *
 * Arguments are not checked by the slots unless a slot says otherwise:
 * record pointers must be live, the sample rate positive, and buffers large
 * enough for the frame count.
 */
#ifndef ZQ_PLUGIN_H
#define ZQ_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZQ_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ZQ_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define ZQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef struct zq_plugin_info_s zq_plugin_info_s;
typedef struct zq_plugin_shared_s zq_plugin_shared_s;
typedef struct zq_plugin_voice_s zq_plugin_voice_s;

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/* Byte offset of the parameter values in every shared record. */
#define ZQ_SHARED_HEAD_SIZE 128
/* Byte offset of the private part in every voice record. */
#define ZQ_VOICE_HEAD_SIZE 112

/*
 * Head of a shared record, one per plugin instance. Parameter i is the float
 * at byte ZQ_SHARED_HEAD_SIZE + 4 * i; the plugin's own record type extends
 * this head with its `param_values` array.
 */
struct zq_plugin_shared_s {
    const zq_plugin_info_s *info; /* descriptor whose shared_new made it   */
    uint8_t reserved[120];        /* zero from creation; never touched     */
};

/*
 * Head of a voice record, one per voice. The private part at byte
 * ZQ_VOICE_HEAD_SIZE begins with the sample rate (a float, frames per second)
 * and holds the voice's modulation values.
 */
struct zq_plugin_voice_s {
    const zq_plugin_info_s *info; /* descriptor whose voice_new made it    */
    zq_plugin_shared_s *shared;   /* instance of the voice: null at
                                     creation, stored by the host, only
                                     read by the plugin                    */
    uint8_t reserved[96];         /* zero from creation; never touched     */
};

ZQ_STATIC_ASSERT(sizeof(zq_plugin_shared_s) == 128, "shared head is 128 bytes");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_shared_s, info) == 0, "shared info at 0");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_shared_s, reserved) == 8, "shared reserved at 8");
ZQ_STATIC_ASSERT(sizeof(zq_plugin_voice_s) == 112, "voice head is 112 bytes");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_voice_s, info) == 0, "voice info at 0");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_voice_s, shared) == 8, "voice shared at 8");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_voice_s, reserved) == 16, "voice reserved at 16");

/* ------------------------------------------------------------------------ */
/* Slot signatures                                                          */
/* ------------------------------------------------------------------------ */

/*
 * Each slot's comment ends with the same four headings, in this order:
 *   Thread     who may call it, and alongside which other calls (the rules
 *              under "Threads" at the top, applied to the slot);
 *   Real-time  whether it may allocate, lock or block, that is whether a
 *              host may call it on its audio thread;
 *   Ownership  who owns each pointer it takes or returns, and for how long;
 *   Units      the units and ranges of its numbers.
 */

/* shared_new (required): allocates a shared record; null when memory runs
 * out. Every byte after `info` is zeroed, then each parameter gets its reset
 * value. Touches nothing else.
 *   Thread     any thread, alongside any other call.
 *   Real-time  allocates from the C heap: not on the audio thread.
 *   Ownership  the host owns the record until it passes it to
 *              `shared_delete`; `info`, the descriptor it is made for, must
 *              stay alive as long.
 *   Units      none. */
typedef zq_plugin_shared_s *(*zq_shared_new_fn)(const zq_plugin_info_s *info);

/* shared_delete (required): frees a shared record; null is accepted.
 *   Thread     any thread, once no call on the record or on a voice bound
 *              to it is running.
 *   Real-time  frees C heap memory: not on the audio thread.
 *   Ownership  ends the record's life. The voices bound to it must have
 *              been deleted or must not be used again.
 *   Units      none. */
typedef void (*zq_shared_delete_fn)(zq_plugin_shared_s *shared);

/* voice_new (required): allocates a voice record; null when memory runs
 * out. Every byte after `info` is zeroed (so `shared` is null and the sample
 * rate 0), then the plugin stores its own initial values.
 *   Thread     any thread, alongside any other call.
 *   Real-time  allocates from the C heap: not on the audio thread.
 *   Ownership  the host owns the record until it passes it to
 *              `voice_delete`. It then stores the instance's shared record
 *              in `voice->shared`; the voice points to that record without
 *              owning it, so the shared record must outlive the voice.
 *   Units      `aux` is not read: pass 0. */
typedef zq_plugin_voice_s *(*zq_voice_new_fn)(const zq_plugin_info_s *info, uint32_t aux);

/* voice_delete (required): frees a voice record; null is accepted. The
 * shared record is left alone.
 *   Thread     any thread, once no other call on the voice is running.
 *   Real-time  frees C heap memory: not on the audio thread.
 *   Ownership  ends the voice's life; its shared record stays the host's.
 *   Units      none. */
typedef void (*zq_voice_delete_fn)(zq_plugin_voice_s *voice);

/* set_sample_rate (required): stores the host sample rate in the voice.
 * Takes effect at the next `prepare_block`. Writes only the voice.
 *   Thread     any thread; not alongside another call on the same voice.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  keeps no pointer.
 *   Units      `sample_rate` in Hz (frames per second), finite and
 *              positive; set before the voice's first `note_on` or
 *              `prepare_block`, and again whenever the rate changes. */
typedef void (*zq_set_sample_rate_fn)(zq_plugin_voice_s *voice, float sample_rate);

/* get_param_name (required): name of a parameter. Reads only the plugin's
 * constant tables (not `info`), so every descriptor of a library gives the
 * same answer.
 *   Thread     any thread, alongside any other call.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  the string is the library's: static, NUL-terminated, never
 *              freed, valid while the library is loaded (also after
 *              `plugin_exit`).
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef const char *(*zq_get_param_name_fn)(const zq_plugin_info_s *info, uint32_t param_idx);

/* get_param_reset (required): reset value of a parameter, what a new
 * shared record holds. Reads only the plugin's constant tables.
 *   Thread     any thread, alongside any other call.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1; the value is on the
 *              scale `set_param_value` takes (ours lie in [0, 1]). */
typedef float (*zq_get_param_reset_fn)(const zq_plugin_info_s *info, uint32_t param_idx);

/* get_param_value (required): current value of a parameter of an instance.
 * Reads only the record.
 *   Thread     any thread; not alongside `set_param_value` on the same
 *              record.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1; the float stored last,
 *              bit for bit. */
typedef float (*zq_get_param_value_fn)(const zq_plugin_shared_s *shared, uint32_t param_idx);

/* set_param_value (required): stores a parameter value unchanged (no
 * clamping, no rounding: any float, NaN, infinities and -0 included, comes
 * back bit for bit from `get_param_value`). Voices see the value at their
 * next `prepare_block` (or `note_on` for values it reads, such as the
 * oscillator's `phase_rand`).
 *   Thread     any thread; not alongside another `set_param_value` or a
 *              `get_param_value` on the same record, nor a `prepare_block`
 *              or `note_on` of a voice bound to it. `process_replace` does
 *              not read the shared record and may run alongside.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1. `value` is normalized:
 *              0 to 1 spans the parameter's working range (our plugins'
 *              tables: their READMEs); the plugin maps other values by the
 *              same formula. */
typedef void (*zq_set_param_value_fn)(zq_plugin_shared_s *shared, uint32_t param_idx, float value);

/* get_mod_name (required): name of a modulation input. Reads only the
 * plugin's constant tables.
 *   Thread     any thread, alongside any other call.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  the string is the library's, as for `get_param_name`.
 *   Units      `mod_idx` from 0 to num_mods - 1. */
typedef const char *(*zq_get_mod_name_fn)(const zq_plugin_info_s *info, uint32_t mod_idx);

/* set_mod_value (required): stores a modulation value of the voice
 * unchanged; it holds until the next `note_on` with flag 0 clears it.
 * Writes only the voice.
 *   Thread     any thread; not alongside another call on the same voice.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  keeps no pointer.
 *   Units      `mod_idx` from 0 to num_mods - 1. `value` is added to the
 *              parameter of the same name at the next `prepare_block`: in
 *              the template to the normalized value, in the oscillator to
 *              the mapped one, so in that parameter's working units.
 *              `aux` is not read: pass 0. */
typedef void (*zq_set_mod_value_fn)(zq_plugin_voice_s *voice, uint32_t mod_idx, float value,
                                    uint32_t aux);

/* prepare_block (required): announces the next block of `num_frames`
 * frames: reads the parameters of the voice's shared record and the voice's
 * modulation values and sets a linear per-frame ramp towards each target:
 * each frame uses the ramp's value and then adds the step, so the value
 * stands on the target when the block ends (up to rounding). With
 * `num_frames` 0 every ramp jumps to its target with a zero step: a host
 * makes this call after `note_on` and the note's `set_mod_value` calls, so
 * that the note starts on its targets. Writes only the voice.
 *   Thread     any thread; not alongside another call on the same voice,
 *              nor `set_param_value` on its shared record.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  reads `voice->shared`, which must be live; keeps no pointer.
 *   Units      `num_frames` in frames, the count of the next
 *              `process_replace` (0: jump). `freq_hz` in Hz, finite and
 *              positive, above half the sample rate allowed. `note` in note
 *              numbers (69 is A4, 440 Hz in equal temperament; one unit a
 *              semitone, fractional with bends), for key tracking. `aux_a`
 *              and `aux_b` are not read: pass 0. */
typedef void (*zq_prepare_block_fn)(zq_plugin_voice_s *voice, uint32_t num_frames, float freq_hz,
                                    float note, float aux_a, float aux_b);

/* note_on (required): starts a note when `flag` is 0: restarts the voice's
 * phases (after the zero-frame `prepare_block` a reused voice sounds as a
 * new one would, but for what a plugin draws at random per note) and clears
 * its modulation values, so `set_mod_value` comes after it. The ramps keep
 * their values until the next `prepare_block`. A non-zero `flag` changes
 * nothing. Writes only the voice; the oscillator reads `phase_rand` from
 * the shared record.
 *   Thread     any thread; not alongside another call on the same voice,
 *              nor `set_param_value` on its shared record.
 *   Real-time  yes: no allocation, lock or system call.
 *   Ownership  keeps no pointer.
 *   Units      `note` is the MIDI key, 0 to 127; `velocity` the key's
 *              strength from 0 to 1 (MIDI velocity / 127, 1 the hardest).
 *              Our plugins take the pitch from `prepare_block` and ignore
 *              both: the host applies velocity (zqhost's voice pool multiplies
 *              each voice's output by velocity / 127). */
typedef void (*zq_note_on_fn)(zq_plugin_voice_s *voice, int32_t flag, uint8_t note, float velocity);

/* process_replace (required): renders `num_frames` frames into `output`,
 * interleaved stereo: frame i at elements 2i (left) and 2i + 1 (right).
 * Writes every one of the 2 * num_frames floats and nothing else; reads
 * none of them. 0 frames: returns at once. Writes the voice and `output`;
 * reads the voice, `input` and the library's read-only tables.
 *   Thread     any thread; not alongside another call on the same voice.
 *              Different voices, also of one instance, may render at the
 *              same time on different threads.
 *   Real-time  yes: never allocates, locks or makes a system call.
 *   Ownership  both buffers are the host's, used only during the call.
 *              `output` has room for 2 * num_frames floats. `input` is
 *              never null, even for plugins without audio input (they
 *              ignore it), does not overlap `output`, and holds num_frames
 *              frames: one float per frame when `in_mono` is non-zero, two
 *              (the first one used) when it is 0; zeros when the host has
 *              no audio for the voice.
 *   Units      `num_frames` in frames, the same count as the preceding
 *              `prepare_block`; samples are 32-bit floats. */
typedef void (*zq_process_replace_fn)(zq_plugin_voice_s *voice, int32_t in_mono, const float *input,
                                      float *output, uint32_t num_frames);

/* plugin_exit (required): frees the descriptor and nothing else.
 *   Thread     any thread, once every record made through the descriptor is
 *              released and no other call uses it.
 *   Real-time  frees C heap memory: not on the audio thread.
 *   Ownership  ends the descriptor's life; the strings it pointed to stay
 *              valid while the library is loaded.
 *   Units      none. */
typedef void (*zq_plugin_exit_fn)(zq_plugin_info_s *info);

/*
 * Optional slots. They stand for features our plugins do not have:
 * parameter presets, parameter groups and sections, array parameters, a
 * tempo and lookup tables. The oscillator leaves them all null; the
 * template fills each with a function that reads none of its arguments and
 * gives the fixed answer stated at the slot. A null slot means the same as
 * that answer, the feature is absent, so a host that tests for null and
 * skips the call loses nothing; their meaning beyond these answers is not
 * fixed by this interface, and zqhost calls none of them. For all of them:
 *   Thread     any thread, under the rule of the record they take: with an
 *              `info` alongside any call; with a `shared` record as
 *              `get_param_value` (`set_array_param_edit_variation_idx` as
 *              `set_param_value`); with a `voice` as `set_mod_value`.
 *   Real-time  the template's touch nothing: no allocation, lock or system
 *              call.
 * The Ownership and Units headings stand at each slot.
 */

/* query_dynamic_param_preset_values: preset values of a parameter.
 * Template: returns 0 and writes nothing.
 *   Ownership  `values` is the host's buffer of `num_values` floats, used
 *              only during the call.
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef int32_t (*zq_query_dynamic_param_preset_values_fn)(zq_plugin_shared_s *shared,
                                                           uint32_t param_idx, float *values,
                                                           uint32_t num_values);
/* query_dynamic_param_preset_name: name of a preset of a parameter.
 * Template: returns 0 and writes nothing.
 *   Ownership  `buf` is the host's buffer of `buf_size` bytes, used only
 *              during the call.
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef int32_t (*zq_query_dynamic_param_preset_name_fn)(zq_plugin_shared_s *shared,
                                                         uint32_t param_idx, uint32_t preset_idx,
                                                         char *buf, uint32_t buf_size);
/* get_param_group_name: name of a parameter group. Template: null.
 *   Ownership  a non-null string would be the library's, as for
 *              `get_param_name`.
 *   Units      `idx`: a group index. */
typedef const char *(*zq_get_param_group_name_fn)(const zq_plugin_info_s *info, uint32_t idx);
/* get_param_group_idx: the group a parameter belongs to. Template: -1,
 * no group.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef int32_t (*zq_get_param_group_idx_fn)(const zq_plugin_info_s *info, uint32_t param_idx);
/* get_array_param_size: elements of an array parameter. Template: 0, no
 * array parameters.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef int32_t (*zq_get_array_param_size_fn)(const zq_plugin_info_s *info, uint32_t param_idx);
/* get_array_param_num_variations: variations of an array parameter.
 * Template: 0.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef int32_t (*zq_get_array_param_num_variations_fn)(const zq_plugin_info_s *info,
                                                        uint32_t param_idx);
/* get_array_param_variation_ptr: the data of one variation. Template:
 * null.
 *   Ownership  what a non-null pointer points to, and for how long, is not
 *              fixed by this interface.
 *   Units      `param_idx` from 0 to num_params - 1; `variation_idx` a
 *              variation index. */
typedef void *(*zq_get_array_param_variation_ptr_fn)(zq_plugin_shared_s *shared,
                                                     uint32_t param_idx, uint32_t variation_idx);
/* set_array_param_edit_variation_idx: selects the variation being edited.
 * Template: does nothing.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1; `variation_idx` a
 *              variation index. */
typedef void (*zq_set_array_param_edit_variation_idx_fn)(zq_plugin_shared_s *shared,
                                                         uint32_t param_idx,
                                                         int32_t variation_idx);
/* get_array_param_element_name: name of an array element. Template: null.
 *   Ownership  a non-null string would be the library's, as for
 *              `get_param_name`.
 *   Units      `param_idx` from 0 to num_params - 1; `element_idx` an
 *              element index. */
typedef const char *(*zq_get_array_param_element_name_fn)(const zq_plugin_info_s *info,
                                                          uint32_t param_idx,
                                                          uint32_t element_idx);
/* get_array_param_element_value_range: range, steps and flags of an array
 * element. Template: returns 0 and writes nothing.
 *   Ownership  the five output pointers are the host's, used only during
 *              the call.
 *   Units      `param_idx` from 0 to num_params - 1; `element_idx` an
 *              element index. */
typedef int32_t (*zq_get_array_param_element_value_range_fn)(
    const zq_plugin_info_s *info, uint32_t param_idx, uint32_t element_idx, float *out_min,
    float *out_max, float *out_step_a, float *out_step_b, uint32_t *out_flags);
/* get_array_param_element_reset: reset value of an array element.
 * Template: -999999.0.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1; `element_idx` an
 *              element index. */
typedef float (*zq_get_array_param_element_reset_fn)(const zq_plugin_info_s *info,
                                                     uint32_t param_idx, uint32_t element_idx);
/* set_bpm: the host's tempo for the voice. Template: accepted, no effect
 * on the sound.
 *   Ownership  keeps no pointer.
 *   Units      `bpm` in beats per minute. */
typedef void (*zq_set_bpm_fn)(zq_plugin_voice_s *voice, float bpm);
/* get_param_section_name: name of a parameter section. Template: null.
 *   Ownership  a non-null string would be the library's, as for
 *              `get_param_name`.
 *   Units      `idx`: a section index. */
typedef const char *(*zq_get_param_section_name_fn)(const zq_plugin_info_s *info, uint32_t idx);
/* get_param_section_idx: the section a parameter belongs to. Template:
 * -1, no section.
 *   Ownership  keeps no pointer.
 *   Units      `param_idx` from 0 to num_params - 1. */
typedef int32_t (*zq_get_param_section_idx_fn)(const zq_plugin_info_s *info, uint32_t param_idx);
/* update_lut: hands the plugin a lookup table of `num_values` floats.
 * Template: does nothing.
 *   Ownership  `values` is the host's, read only during the call.
 *   Units      `idx`: a table index. */
typedef void (*zq_update_lut_fn)(const zq_plugin_info_s *info, uint32_t idx, const float *values,
                                 uint32_t num_values);

/* A slot that no plugin fills; always null. A host never calls it. */
typedef void (*zq_reserved_fn)(void);

/* ------------------------------------------------------------------------ */
/* Descriptor                                                               */
/* ------------------------------------------------------------------------ */

/*
 * The descriptor: 496 bytes, every byte not named here zero. Built by the
 * plugin, owned by the host from the moment `zq_plugin_init` returns it,
 * released only through its own `plugin_exit`. It never changes during its
 * life. A slot a plugin does not provide is null: test before calling.
 *
 * The fixed words `head_word` (ZQ_PLUGIN_HEAD_WORD, 2), `word_a`
 * (ZQ_PLUGIN_WORD_A, 2) and `word_b` (ZQ_PLUGIN_WORD_B, 1) are the same in
 * every plugin of this interface: a plugin stores exactly these values and
 * never reads them, and a host may compare them to recognise a descriptor
 * of this layout (zqhost validate fails one with other values) but needs
 * them for nothing else.
 *
 * Every usable plugin fills these 15 slots, marked "required" below, and a
 * host may refuse a descriptor that leaves one null: shared_new,
 * shared_delete, voice_new, voice_delete, set_sample_rate, get_param_name,
 * get_param_reset, get_param_value, set_param_value, get_mod_name,
 * set_mod_value, prepare_block, note_on, process_replace, plugin_exit.
 * The slots from `query_dynamic_param_preset_values` on are optional: null,
 * or functions with fixed answers (see "Optional slots" above). Reserved
 * slots are always null.
 */

/* The fixed words of every descriptor (plain int constants, for C and C++). */
#define ZQ_PLUGIN_HEAD_WORD 2
#define ZQ_PLUGIN_WORD_A 2
#define ZQ_PLUGIN_WORD_B 1

struct zq_plugin_info_s {
    int32_t head_word;      /* ZQ_PLUGIN_HEAD_WORD */
    uint32_t reserved_4;    /* zero */
    const char *id;         /* plugin identifier */
    const char *author;     /* never null, may be empty */
    const char *name;       /* display name */
    const char *short_name; /* same string object as `name` */
    int32_t word_a;         /* ZQ_PLUGIN_WORD_A */
    int32_t word_b;         /* ZQ_PLUGIN_WORD_B */
    uint32_t num_params;    /* valid parameter indices: 0 .. num_params - 1 */
    uint32_t num_mods;      /* valid modulation indices: 0 .. num_mods - 1 */

    zq_shared_new_fn shared_new;                    /* required */
    zq_shared_delete_fn shared_delete;              /* required */
    zq_voice_new_fn voice_new;                      /* required */
    zq_voice_delete_fn voice_delete;                /* required */
    zq_reserved_fn reserved_88;
    zq_reserved_fn reserved_96;
    zq_reserved_fn reserved_104;
    zq_set_sample_rate_fn set_sample_rate;          /* required */
    zq_get_param_name_fn get_param_name;            /* required */
    zq_get_param_reset_fn get_param_reset;          /* required */
    zq_get_param_value_fn get_param_value;          /* required */
    zq_reserved_fn reserved_144;
    zq_set_param_value_fn set_param_value;          /* required */
    zq_get_mod_name_fn get_mod_name;                /* required */
    zq_set_mod_value_fn set_mod_value;              /* required */
    zq_prepare_block_fn prepare_block;              /* required */
    zq_note_on_fn note_on;                          /* required */
    zq_reserved_fn reserved_192;
    zq_process_replace_fn process_replace;          /* required */
    zq_plugin_exit_fn plugin_exit;                  /* required */
    zq_reserved_fn reserved_216[4];
    zq_query_dynamic_param_preset_values_fn query_dynamic_param_preset_values;
    zq_query_dynamic_param_preset_name_fn query_dynamic_param_preset_name;
    zq_get_param_group_name_fn get_param_group_name;
    zq_get_param_group_idx_fn get_param_group_idx;
    zq_get_array_param_size_fn get_array_param_size;
    zq_get_array_param_num_variations_fn get_array_param_num_variations;
    zq_get_array_param_variation_ptr_fn get_array_param_variation_ptr;
    zq_set_array_param_edit_variation_idx_fn set_array_param_edit_variation_idx;
    zq_get_array_param_element_name_fn get_array_param_element_name;
    zq_get_array_param_element_value_range_fn get_array_param_element_value_range;
    zq_reserved_fn reserved_328;
    zq_get_array_param_element_reset_fn get_array_param_element_reset;
    zq_set_bpm_fn set_bpm;
    zq_get_param_section_name_fn get_param_section_name;
    zq_get_param_section_idx_fn get_param_section_idx;
    zq_update_lut_fn update_lut;
    zq_reserved_fn reserved_376[15];
};

#define ZQ_PLUGIN_INFO_SIZE 496
#define ZQ_PLUGIN_NUM_SLOTS 55
#define ZQ_PLUGIN_FIRST_SLOT_OFFSET 56

ZQ_STATIC_ASSERT(sizeof(zq_plugin_info_s) == ZQ_PLUGIN_INFO_SIZE, "descriptor is 496 bytes");
ZQ_STATIC_ASSERT(ZQ_PLUGIN_FIRST_SLOT_OFFSET + 8 * ZQ_PLUGIN_NUM_SLOTS == ZQ_PLUGIN_INFO_SIZE,
                 "55 slots of 8 bytes end the descriptor");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, head_word) == 0, "head_word");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_4) == 4, "reserved_4");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, id) == 8, "id");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, author) == 16, "author");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, name) == 24, "name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, short_name) == 32, "short_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, word_a) == 40, "word_a");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, word_b) == 44, "word_b");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, num_params) == 48, "num_params");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, num_mods) == 52, "num_mods");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, shared_new) == 56, "shared_new");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, shared_delete) == 64, "shared_delete");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, voice_new) == 72, "voice_new");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, voice_delete) == 80, "voice_delete");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_88) == 88, "reserved_88");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_96) == 96, "reserved_96");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_104) == 104, "reserved_104");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, set_sample_rate) == 112, "set_sample_rate");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_name) == 120, "get_param_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_reset) == 128, "get_param_reset");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_value) == 136, "get_param_value");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_144) == 144, "reserved_144");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, set_param_value) == 152, "set_param_value");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_mod_name) == 160, "get_mod_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, set_mod_value) == 168, "set_mod_value");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, prepare_block) == 176, "prepare_block");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, note_on) == 184, "note_on");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_192) == 192, "reserved_192");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, process_replace) == 200, "process_replace");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, plugin_exit) == 208, "plugin_exit");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_216) == 216, "reserved_216..240");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, query_dynamic_param_preset_values) == 248,
                 "query_dynamic_param_preset_values");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, query_dynamic_param_preset_name) == 256,
                 "query_dynamic_param_preset_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_group_name) == 264, "get_param_group_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_group_idx) == 272, "get_param_group_idx");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_array_param_size) == 280, "get_array_param_size");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_array_param_num_variations) == 288,
                 "get_array_param_num_variations");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_array_param_variation_ptr) == 296,
                 "get_array_param_variation_ptr");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, set_array_param_edit_variation_idx) == 304,
                 "set_array_param_edit_variation_idx");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_array_param_element_name) == 312,
                 "get_array_param_element_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_array_param_element_value_range) == 320,
                 "get_array_param_element_value_range");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_328) == 328, "reserved_328");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_array_param_element_reset) == 336,
                 "get_array_param_element_reset");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, set_bpm) == 344, "set_bpm");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_section_name) == 352,
                 "get_param_section_name");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, get_param_section_idx) == 360,
                 "get_param_section_idx");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, update_lut) == 368, "update_lut");
ZQ_STATIC_ASSERT(offsetof(zq_plugin_info_s, reserved_376) == 376, "reserved_376..488");

/* ------------------------------------------------------------------------ */
/* Entry point                                                              */
/* ------------------------------------------------------------------------ */

/* Name under which every plugin library exports its entry point. */
#define ZQ_PLUGIN_ENTRY_NAME "zq_plugin_init"

/*
 * zq_plugin_init, the entry point. Index 0: a newly built descriptor of the
 * library's plugin, or null when memory runs out. Any other index: null,
 * nothing allocated. Each call with index 0 returns an independent
 * descriptor with identical contents.
 *   Thread     any thread, alongside any other call, also while voices of
 *              earlier descriptors render.
 *   Real-time  allocates from the C heap: not on the audio thread.
 *   Ownership  the host owns the descriptor until it passes it to its own
 *              `plugin_exit`; the strings it points to are the library's
 *              (see "Ownership" at the top).
 *   Units      `index` selects the plugin: only 0 gives one.
 */
typedef zq_plugin_info_s *(*zq_plugin_init_fn)(int32_t index);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZQ_PLUGIN_H */
