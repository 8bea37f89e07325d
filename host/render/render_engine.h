// Offline rendering of notes through a plugin: a polyphonic pool of voices
// over one shared record, driven by a timeline, into output sinks.
//
// What the engine does, block by block (the pieces: the timeline in
// render_timeline.h, the voice pool in voice_pool.h):
//   * Every event (note start or end, pitch bend, mapped control change,
//     automation breakpoint) is placed on a frame. Blocks never cross an
//     event: a block runs from the current frame for `block` frames or up to
//     the next event frame, whichever is first; the block after an event
//     starts at the event and again runs for up to `block` frames.
//   * Before each block (never inside one) the engine writes parameters:
//     fixed settings once at the start, automated parameters at their value
//     for frame 0, mapped control changes at their frame, and each automated
//     parameter at its value for the *end* of the block, because the plugins
//     ramp linearly towards a new value over the block that follows the
//     write.
//   * A note start takes a voice and calls note_on(note, velocity, flag 0),
//     then set_mod for every fixed modulation value, then prepare_block with
//     0 frames at the note's pitch: the jump that puts every ramp of the
//     voice on its target, so the note's first block starts from the note's
//     own values rather than from a cleared record or the previous note's.
//     A note then sounds the same at every block size, up to the ramps of
//     later parameter changes. NoteStart::ramp leaves the jump out (the
//     first block then glides from the record's old values over a time the
//     block size decides). Each sounding voice then
//     gets prepare_block(n, freq_hz, note) and process_replace(n) with the
//     same n, where note = key + bend (semitones) and
//     freq_hz = float(440 * 2^((note - 69) / 12)) computed in double.
//   * The plugins never end a note. At its end a voice fades out linearly
//     over `release_ms` and is freed when the fade is done (0 ms frees it at
//     once). When `voices` notes are held and another starts, the oldest
//     held note is stolen: it fades out over `steal_ms` on its own record,
//     and the new note starts on time on a free record.
//   * The pool holds at most `voices` + max_fading_voices records. A note
//     that needs a record when all of them are taken (held or fading) takes
//     the fading one nearest the end of its fade, which stops there. So a
//     burst of note starts costs O(voices) per note, however long it is.
//   * Each voice's output is multiplied by velocity / 127 (the plugins
//     ignore velocity) and by its fade gain, then summed in record order. A
//     lone voice at velocity 127 with no fade is copied, not added, so its
//     bits are kept exactly (even the sign of zero).
//   * Plugins that read input get `input` (one float per frame, in_mono 1),
//     zero past its end and zero when none is given.
//   * After the last note's end the render goes on for the tail: by
//     default until the voices have faded out (or stayed below -120 dBFS
//     for 100 ms), at most 5 s; or for a fixed time.
//
// So a single note with release 0 and velocity 127 is exactly: one voice
// (sample rate set), note_on at frame 0, fixed mods, prepare_block(0) (not
// with NoteStart::ramp), then blocks of `block` frames (the last one
// shorter) up to the note's length.
#pragma once

#include <plugin/plugin_library.h>
#include "render_timeline.h"
#include "score.h"
#include <voices/voice_pool.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvu::host {

struct RenderSettings {
    float sample_rate = 48000.0f;
    uint32_t block = 256;       // largest block; >= 1
    uint32_t voices = 16;       // notes held at once; >= 1
    double release_ms = 5.0;    // fade after a note's end
    double steal_ms = 2.0;      // fade of a stolen voice
    NoteStart note_start = NoteStart::jump;
    std::vector<std::pair<uint32_t, float>> params;  // written once before the first block
    std::vector<std::pair<uint32_t, float>> mods;    // written after every note_on
    std::vector<Automation> automations;
    std::vector<ControlMap> control_maps;
    std::vector<float> input;   // mono input for plugins that read one
    // Or the input read as the render goes: fills `n` frames from `frame`
    // on (zeros past its end). Used instead of `input` when set.
    std::function<void(int64_t frame, float *mono, uint32_t n)> input_reader;
    // How long the render goes on after the last note's end: a fixed time
    // in seconds, or (when not set) until the output has stayed below
    // tail_quiet_level for tail_quiet_ms, or no voice sounds any more, but
    // at most max_tail_seconds.
    std::optional<double> tail_seconds;
    float gain = 1.0f;          // linear, on the sum of the voices
    // Threads that render the voices of a block (1: the calling thread
    // only). The result is the same bits for every count.
    uint32_t threads = 1;
    // Called now and then with the fraction done (0..1).
    std::function<void(double)> progress;
};

// The default tail (see RenderSettings::tail_seconds).
inline constexpr double tail_quiet_level = 1e-6;  // -120 dBFS
inline constexpr double tail_quiet_ms = 100.0;
inline constexpr double max_tail_seconds = 5.0;

struct RenderStats {
    int64_t frames = 0;
    int64_t blocks = 0;
    uint32_t max_voices = 0;   // records sounding at once, fades included
    int64_t stolen = 0;
    int64_t cut_fades = 0;     // fades stopped early for want of a record
};

// Where rendered blocks go: interleaved stereo, block after block.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void write(const float *stereo, uint32_t frames) = 0;
};

// Keeps everything in memory.
class MemorySink : public AudioSink {
public:
    void write(const float *stereo, uint32_t frames) override {
        samples.insert(samples.end(), stereo, stereo + size_t(frames) * 2);
    }
    std::vector<float> samples;
};

// Passes every block on to several sinks, in order.
class SinkSet : public AudioSink {
public:
    explicit SinkSet(std::vector<AudioSink *> sinks) : sinks_(std::move(sinks)) {}
    void write(const float *stereo, uint32_t frames) override {
        for (auto *s : sinks_) s->write(stereo, frames);
    }

private:
    std::vector<AudioSink *> sinks_;
};

// Renders `score` into `sink`, block by block. The render lasts to the
// last note's end and its tail (see RenderSettings::tail_seconds), and at
// least to the score's end and to `length` frames. Throws std::invalid_argument for settings out of range
// (an index the plugin does not have, block 0). Returns the frames written.
int64_t render_to(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                  AudioSink &sink, int64_t length = 0, RenderStats *stats = nullptr,
                  const std::function<void(const TraceCall &)> &trace = {});

// The same into memory: interleaved stereo, 2 floats per frame.
std::vector<float> render(std::shared_ptr<Plugin> plugin, const Score &score,
                          const RenderSettings &settings, int64_t length = 0,
                          RenderStats *stats = nullptr,
                          const std::function<void(const TraceCall &)> &trace = {});

}  // namespace torvu::host
