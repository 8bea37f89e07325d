// Offline rendering of notes through a plugin: a polyphonic pool of voices
// over one shared record, driven by a timeline, into output sinks.
//
// The pieces keep their own rules: render_timeline.h how the score is cut
// into blocks and when parameters, controllers, bends and notes are
// applied; voice_pool.h how notes take, fade and steal voices, how a note
// starts (NoteStart) and how the voices are summed. The engine adds:
//   * fixed parameters written once before the first block;
//   * the input: plugins that read one get `input` (one float per frame,
//     in_mono 1), zero past its end and zero when none is given;
//   * the tail: after the last note's end the render goes on by default
//     until the voices have faded out (or stayed below -120 dBFS for
//     100 ms), at most 5 s; or for a fixed time;
//   * the gain, on the sum of the voices.
//
// So a single note with release 0 and velocity 127 is exactly: one voice
// (sample rate set), note_on at frame 0, fixed mods, prepare_block(0) (not
// with NoteStart::ramp), then blocks of `max_block` frames (the last one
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

// Everything a render is played with but the score. Plain values: copy
// and change it on any thread; render_to only reads it.
struct RenderSettings {
    // The voices: rate (Hz), voice count, largest block (frames), fades,
    // how notes start and the modulation values written after every
    // note_on. Checked by the pool when the render makes it (voice_pool.h).
    VoicePoolSettings pool;
    std::vector<std::pair<uint32_t, float>> params;  // (index, value), written once before the first block
    std::vector<Automation> automations;              // parameters by index, times in seconds
    std::vector<ControlMap> control_maps;              // controllers onto parameters by index
    std::vector<float> input;   // mono input for plugins that read one, one float per frame
    // Or the input read as the render goes: fills `n` frames from `frame`
    // on (zeros past its end). Used instead of `input` when set. Called on
    // the rendering thread, once per block, in order.
    std::function<void(int64_t frame, float *mono, uint32_t n)> input_reader;
    // How long the render goes on after the last note's end: a fixed time
    // in seconds (finite, >= 0), or (when not set) until the output has
    // stayed below tail_quiet_level for tail_quiet_ms, or no voice sounds
    // any more, but at most max_tail_seconds.
    std::optional<double> tail_seconds;
    float gain = 1.0f;          // linear, on the sum of the voices; finite
    // Threads that render the voices (1: the calling thread only, block by
    // block). With more, the blocks are queued in batches that the threads
    // share where the work pays for it (voice_pool.h: queue). The result
    // is the same bits for every count.
    uint32_t threads = 1;
    // Called now and then with the fraction done (0..1), on the rendering
    // thread, between blocks.
    std::function<void(double)> progress;
};

// The default tail (see RenderSettings::tail_seconds).
inline constexpr double tail_quiet_level = 1e-6;  // linear; -120 dBFS
inline constexpr double tail_quiet_ms = 100.0;    // milliseconds
inline constexpr double max_tail_seconds = 5.0;   // seconds

// What a render did: the pool's counts (voice_pool.h) and its length.
struct RenderStats {
    VoicePoolStats pool;
    int64_t frames = 0;  // frames written, tail included
};

// Where rendered blocks go: interleaved stereo, block after block.
// Thread: write is called on the rendering thread only, one block at a
// time. Real-time: a sink may allocate and block (the render is offline).
// `stereo` holds 2 * frames floats and is valid during the call only.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void write(const float *stereo, uint32_t frames) = 0;
};

// Keeps everything in memory (grows with the render).
class MemorySink : public AudioSink {
public:
    void write(const float *stereo, uint32_t frames) override {
        samples.insert(samples.end(), stereo, stereo + size_t(frames) * 2);
    }
    std::vector<float> samples;
};

// Passes every block on to several sinks, in order. The sinks are not
// owned: each must outlive the set.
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
// least to the score's end and to `length` frames. Returns the frames
// written; `stats`, when not null, gets the counts.
// Throws std::invalid_argument for settings out of range (an index the
// plugin does not have, block 0, ...) and what the pool and the sink throw.
// Thread: any thread; several renders may run at once on one plugin (each
// makes its own record and voices). With settings.threads > 1 the voices
// of each block also run on threads of its own, joined before it returns.
// `trace`, when set, is called on the calling thread for every call the
// pool makes (the voices then run one after another).
// Real-time: no; it allocates the pool, its buffers and threads.
int64_t render_to(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                  AudioSink &sink, int64_t length = 0, RenderStats *stats = nullptr,
                  const std::function<void(const TraceCall &)> &trace = {});

// The same into memory: interleaved stereo, 2 floats per frame. Threads,
// ownership and throws as render_to.
std::vector<float> render(std::shared_ptr<Plugin> plugin, const Score &score,
                          const RenderSettings &settings, int64_t length = 0,
                          RenderStats *stats = nullptr,
                          const std::function<void(const TraceCall &)> &trace = {});

}  // namespace torvu::host
