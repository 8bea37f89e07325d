// From what the user asked for one render to what the engine and the render
// job take: names become indices, decibels become gains, a note or a MIDI
// file becomes a score, and the threads and the picture's marks follow the
// score. The render command and every job of a batch go through here, so
// the same request renders the same way in both.
//
// Thread: every function here may run on any thread, several at once (a
// batch plans its jobs in parallel); they only read the plugin's
// descriptor. Real-time: no (they allocate, and plan_score reads a file).
#pragma once

#include <io/audio_io.h>
#include <plugin/plugin_library.h>
#include "render_engine.h"
#include "render_job.h"
#include "score.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// One render as the user asks for it: parameters by name, levels in dB,
// times in seconds. Plain values, checked by the command line or the jobs
// file that gives them (ranges), by plan_render (names) and by the engine.
struct RenderRequest {
    // What is played: `midi` when not empty (read at the render's rate with
    // pitch bends of +-bend_range semitones), else `notes` held together
    // from frame 0 for `seconds` (> 0) at `velocity` (1..127).
    std::string midi;
    float bend_range = 2.0f;
    std::vector<uint8_t> notes{60};
    uint8_t velocity = 100;
    double seconds = 2.0;

    // The voices (see VoicePoolSettings).
    float sample_rate = 48000.0f;  // Hz
    uint32_t max_block = 256;      // frames
    uint32_t voices = 16;
    double release_ms = 5.0;
    std::string note_start = "jump";  // "ramp" leaves the jump out; anything else is "jump"
    // 0: one thread for a single note or a single voice, else every core;
    // at most voices + max_fading_voices are used.
    uint32_t threads = 1;

    struct Curve {  // a parameter moving along (seconds, value) points, not going back in time
        std::string param;
        std::vector<std::pair<double, float>> points;
    };
    struct Control {  // MIDI controller `number` (0..127) onto a parameter: 0 gives low, 127 high
        uint8_t number = 0;
        std::string param;
        float low = 0.0f, high = 1.0f;
    };
    std::vector<std::pair<std::string, float>> params;  // set before the first block
    std::vector<std::pair<std::string, float>> mods;    // set after every note-on
    std::vector<Curve> automations;
    std::vector<Control> controls;

    std::optional<double> tail_seconds;  // unset: the engine's default tail
    std::optional<double> gain_db;       // on the whole render
    std::optional<double> normalize_dbfs;  // the peak's level after normalizing (<= 0)

    // The files.
    std::string path;  // "-": standard output
    SampleFormat format = SampleFormat::f32;
    Container container = Container::wav;
    std::string png;   // a picture too, when not empty
    int png_width = 1200, png_height = 720;
    WaveScale png_scale = WaveScale::linear;  // its waveform panel
};

// What the engine and the render job are given.
struct RenderPlan {
    RenderSettings settings;
    RenderOutput output;
};

// The settings and outputs of `request` for `plugin`: parameter,
// modulation, automation and controller names looked up in that order
// (UnknownNameError for a name the plugin lacks), the gain from dB, the
// picture's title. The threads and the marks wait for the score
// (plan_for_score). `plugin` is only read during the call.
RenderPlan plan_render(const Plugin &plugin, const RenderRequest &request);

// The score `request` plays (see RenderRequest). Throws what read_midi
// throws for a MIDI file.
Score plan_score(const RenderRequest &request);

// Completes `plan` for `score`: the thread count, and along the picture's
// time axis (when one is drawn) the notes with their channels' pitch
// bends, the automation and the curves of the mapped controllers.
void plan_for_score(RenderPlan &plan, const RenderRequest &request, const Score &score);

}  // namespace torvu::host
