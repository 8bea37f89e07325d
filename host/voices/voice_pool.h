// A polyphonic pool of voices over one plugin instance, for offline and
// real-time hosts alike.
//
// The pool owns its voice records and applies the note rules block by
// block into the caller's stereo buffer:
//   * note_on takes a free record and calls note_on(key, velocity, flag 0),
//     then set_mod for every fixed modulation value, then (NoteStart::jump,
//     the default) prepare_block with 0 frames at the note's pitch: every
//     ramp of the voice lands on its target, so the note's first block
//     starts from the note's own values, not from a cleared record or the
//     previous note's. A note then sounds the same at every block size, up
//     to the ramps of later parameter changes.
//   * Each sounding voice gets prepare_block(n, freq_hz, note) and
//     process_replace(n) with the same n, where note = key + the bend of
//     its channel (semitones) and freq_hz = note_to_hz(note).
//   * The plugins never end a note. note_off fades the voice out linearly
//     over `release_ms` and frees it when the fade is done (0 ms frees it
//     at once). When `voices` notes are held and another starts, the oldest
//     held note is stolen: it fades out over `steal_ms` on its own record,
//     and the new note starts at once on a free record.
//   * The pool holds `voices` + max_fading_voices records. A note that
//     finds all of them taken (held or fading) takes the fading one nearest
//     the end of its fade, which stops there.
//   * Each voice's output is multiplied by velocity / 127 (the plugins
//     ignore velocity; their note_on is given velocity / 127 too) and by
//     its fade gain, and the voices are summed in record order. A lone
//     voice at velocity 127 with no fade is copied, so its bits are kept
//     exactly (even the sign of zero).
//
// Calls take effect at the start of the next render(), so a host that gets
// events inside its block renders up to each event, applies it, and renders
// on: render(out, 37); note_on(60, 100); render(out + 2 * 37, n - 37).
//
// An offline host can queue its blocks instead (enable_queue, queue): the
// pool then only keeps its books as blocks and notes come, and records for
// each voice what it is to do (its note starts, its blocks); flush() runs
// every voice's share at once, each voice on one thread from its first call
// to its last, and sums the voices of each block in record order into the
// block's output. Every voice gets the very calls render() would give it,
// so the bits are the same. What touches the shared record cannot wait:
// set_param flushes first (the plugins allow no parameter write during a
// voice's block), and so do render(), set_note_mod and a full queue.
//
//   Thread     one thread drives a pool; its calls must not overlap. With an
//              executor, render() hands the voices of a block to it (each
//              voice to one thread at a time) and returns when all are
//              done; a trace function is called on the driving thread only,
//              since the voices then run one after another.
//   Real-time  every record and buffer is made in the constructor (the
//              queue's in enable_queue); note_on, note_off, reset, set_bend,
//              set_param, set_release_ms, set_note_mod, render, queue and
//              flush allocate nothing, take no lock and make no system call
//              (the plugin's own slots and a trace function aside, and the
//              executor's run: a ThreadPool locks and waits).
//   Ownership  the pool shares its Instance (keeping the plugin loaded) and
//              owns its voice records and buffers. The buffers given to
//              render() are the caller's, used only during the call. The
//              executor and the trace function are borrowed: the pool keeps
//              the pointers until they are replaced, so they must outlive
//              every later call.
//   Units      sample rate in Hz; block sizes and positions in frames; fade
//              times in milliseconds; keys MIDI note numbers; velocity the
//              MIDI velocity 1 to 127; bends in semitones; channels 0 to 15
//              (higher numbers wrap).
#pragma once

#include <plugin/plugin_library.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace torvu::host {

// How a note's first block begins (see the rules above).
enum class NoteStart {
    jump,  // prepare_block(0) after note_on and the note's modulation
    ramp,  // straight to the first block: its ramps glide from the old values
};

// Fading records the pool keeps beyond `voices`.
inline constexpr uint32_t max_fading_voices = 32;

// The frames of `ms` milliseconds at `sample_rate` Hz, rounded to the
// nearest; 0 for no time, a negative one or NaN. Pure: any thread, no
// allocation.
int64_t frames_for_ms(double ms, float sample_rate);

// One call the pool or the engine made, for tests and for tracing.
struct TraceCall {
    // jump: the prepare_block with 0 frames at a note start (value: freq_hz)
    enum Kind { note_on, set_mod, set_param, prepare_block, process, release, free_voice, steal, jump };
    Kind kind;
    int64_t frame;      // where the block or event starts
    uint32_t voice;     // record index (unused for set_param)
    uint32_t index;     // mod or param index; frame count for blocks; key for note_on
    float value;        // value written; freq_hz for prepare_block
};

struct VoicePoolSettings {
    float sample_rate = 48000.0f;  // positive, finite
    uint32_t voices = 16;          // notes held at once; >= 1
    uint32_t max_block = 256;      // frames per plugin block; render() splits longer calls; >= 1
    double release_ms = 5.0;       // fade after note_off
    double steal_ms = 2.0;         // fade of a stolen voice (at least one frame)
    NoteStart note_start = NoteStart::jump;
    std::vector<std::pair<uint32_t, float>> mods;  // written after every note_on
};

struct VoicePoolStats {
    int64_t blocks = 0;        // plugin blocks rendered (a render() call may make several)
    uint32_t max_voices = 0;   // records sounding at once, fades included
    int64_t stolen = 0;
    int64_t cut_fades = 0;     // fades stopped early for want of a record
};

// Runs the voice jobs of one block: calls job(context, i) for every i below
// count, in any order and on any threads, and returns when all are done.
// The pool gives each job its own record and buffer.
class VoiceExecutor {
public:
    virtual ~VoiceExecutor() = default;
    virtual void run(uint32_t count, void (*job)(void *context, uint32_t i), void *context) = 0;
    // The same on at most `threads` threads, the caller's included.
    virtual void run_on(uint32_t threads, uint32_t count, void (*job)(void *context, uint32_t i), void *context) {
        (void)threads;
        run(count, job, context);
    }
    // The threads it runs jobs on, the caller's included.
    virtual uint32_t threads() const { return 2; }
};

// How many threads a batch of voice jobs is worth: one for every
// min_thread_work_ns of estimated work (so that a thread's share pays for
// waking it and meeting the others), at most one a job and at most
// `threads`, at least 1. Pure: any thread.
inline constexpr double min_thread_work_ns = 40000.0;
uint32_t threads_for_work(double work_ns, uint32_t jobs, uint32_t threads);

class VoicePool {
public:
    using NoteId = uint64_t;  // unique per note_on of one pool; never 0

    // Makes every record: voices + max_fading_voices voices, each with a
    // buffer of max_block frames (so the pool holds about
    // (voices + 32) * max_block * 8 bytes besides the plugin's records). Throws std::invalid_argument for settings
    // out of range (a modulation index the plugin lacks, 0 voices, ...)
    // and LoadError when the plugin cannot make a record.
    VoicePool(std::shared_ptr<Instance> instance, const VoicePoolSettings &settings);
    ~VoicePool();
    VoicePool(const VoicePool &) = delete;
    VoicePool &operator=(const VoicePool &) = delete;

    // Starts a note (velocity 1..127; 0 sounds silent). Returns its id.
    NoteId note_on(uint8_t key, uint8_t velocity, uint8_t channel = 0);
    // Releases the note if it is still held; false if it is not.
    bool note_off(NoteId id);
    // Releases the oldest held note of `key` on `channel`; false if none.
    bool note_off(uint8_t key, uint8_t channel);
    // Releases every held note.
    void all_notes_off();
    // Silences every record at once, held or fading (no fade), and centres
    // every bend, for a host that starts over. The records themselves (and
    // what a plugin keeps in them from note to note), the instance's
    // parameters, the settings as set_release_ms and set_note_mod left
    // them, frame() and stats() stay.
    void reset();
    // Pitch bend of a channel (0..15), in semitones, from the next block on.
    void set_bend(uint8_t channel, float semitones);
    // Writes a parameter of the instance; voices ramp to it over their next block.
    void set_param(uint32_t index, float value);
    // The fade of notes released from now on (a live release control);
    // values that are not finite or below 0 are ignored.
    void set_release_ms(double ms);
    // The value a modulation input gets after every later note_on. Only
    // the indices listed in the settings' mods can be changed (the list is
    // not grown, so nothing is allocated); false for any other.
    bool set_note_mod(uint32_t index, float value);

    // Renders `frames` frames of interleaved stereo (2 * frames floats) into
    // `out`, in blocks of at most max_block frames. `input` holds one float
    // per frame for plugins that read an input, or is null (zeros).
    // Flushes the queue first.
    void render(float *out, uint32_t frames, const float *input = nullptr);

    // Makes room to queue `frames` frames (at least max_block) before a
    // flush. Allocates: call it before the first block, not in real time.
    void enable_queue(uint32_t frames);
    // As render(), but the voices run at the next flush(), which writes
    // `out`: `out` and `input` must stay valid and untouched until then.
    // Without enable_queue, or while a trace function is set, it is
    // render(). Flushes first when the queue has no room for `frames`.
    void queue(float *out, uint32_t frames, const float *input = nullptr);
    // Runs what is queued and writes every queued block's output. Then
    // queued_frames() is 0.
    void flush();
    uint32_t queued_frames() const { return queued_; }
    // Frames one flush can hold (0 without enable_queue).
    uint32_t queue_frames() const { return queue_frames_; }

    uint32_t held() const { return held_; }       // notes held, not released
    uint32_t sounding() const;                    // records held or fading
    uint32_t capacity() const { return capacity_; }
    // Frames until every record is idle: the longest fade left, 0 when
    // none sounds, and INT64_MAX while a note is held.
    int64_t frames_until_silent() const;
    int64_t frame() const { return frame_; }      // frames rendered or queued so far
    const VoicePoolStats &stats() const { return stats_; }
    const VoicePoolSettings &settings() const { return settings_; }
    Instance &instance() { return *instance_; }

    // A function told of every call (null: none). While one is set the
    // voices run one after another on the calling thread.
    void set_trace(const std::function<void(const TraceCall &)> *trace) { trace_ = trace; }
    // Where the voices of a block run (null: one after another here).
    void set_executor(VoiceExecutor *executor) { executor_ = executor; }

private:
    struct Slot;
    struct Command;
    struct QueuedBlock;
    struct Heard;
    void render_block(float *out, uint32_t n, const float *input);
    void queue_block(float *out, uint32_t n, const float *input);
    void advance_books(uint32_t n, uint32_t count);
    Command block_command(uint32_t k, uint32_t n, float *buf, const float *input) const;
    void start_note(uint32_t k, const Command &c);
    void render_voice(uint32_t k, const Command &c);
    // Queues c for record k; false when nothing is queued (c is to run now).
    bool add_command(uint32_t k, const Command &c);
    static void queued_job(void *context, uint32_t i);
    static void timed_job(void *context, uint32_t i);
    void start_fade(uint32_t idx, int64_t len, bool steal);
    void free_slot(uint32_t idx, int64_t at);
    void emit(TraceCall::Kind k, int64_t frame, uint32_t voice, uint32_t index, float value) const {
        if (trace_ && *trace_) (*trace_)(TraceCall{k, frame, voice, index, value});
    }
    static void voice_job(void *context, uint32_t i);

    std::shared_ptr<Instance> instance_;
    VoicePoolSettings settings_;
    int64_t release_frames_ = 0, steal_frames_ = 1;
    std::vector<Slot> slots_;
    uint32_t capacity_ = 0;
    std::vector<float> buffers_;     // every record's block buffer, made once
    std::vector<uint32_t> active_;   // records sounding in this block, in record order
    std::vector<float> zeros_;       // the input when none is given
    float bend_[16] = {};
    uint64_t next_id_ = 1;
    uint32_t held_ = 0;
    int64_t frame_ = 0;
    // The block being rendered, for the voice jobs.
    uint32_t block_n_ = 0;
    const float *block_input_ = nullptr;
    VoicePoolStats stats_;
    const std::function<void(const TraceCall &)> *trace_ = nullptr;
    VoiceExecutor *executor_ = nullptr;
    // The queue (empty without enable_queue): every voice's calls in one
    // list, linked per record; the queued blocks with the records heard in
    // each, in record order; the records with calls, as the jobs of a flush.
    uint32_t queue_frames_ = 0, queued_ = 0;
    std::vector<Command> commands_;
    std::vector<QueuedBlock> blocks_;
    std::vector<Heard> heard_;
    std::vector<uint32_t> jobs_;
    // The cost of a frame of one voice, in nanoseconds: measured on the
    // last flushes (0: none yet), and the estimate taken from them.
    std::array<double, 16> cost_samples_{};
    uint32_t next_cost_sample_ = 0;
    double ns_per_voice_frame_ = 0.0;
};

}  // namespace torvu::host
