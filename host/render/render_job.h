// One render from a score to its files: the sound streamed block by block
// into the output (memory stays flat however long the render is), an
// optional picture drawn from a decimated copy (see picture.h), level control, and the
// files appearing together only when everything succeeded.
//
// Thread: render_job may run on several threads at once, each with its own
// outputs (a batch renders its jobs so); RenderOutput::warn is called on
// the calling thread. Real-time: no (it allocates, writes files and may
// spool the whole render to a temporary file for normalizing).
#pragma once

#include <io/audio_io.h>
#include <io/picture.h>
#include "render_engine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvu::host {

// Where a render goes and how its level is set. Plain values.
struct RenderOutput {
    std::string path;  // the sound; "-" is standard output (see output_file.h)
    SampleFormat format = SampleFormat::f32;
    Container container = Container::wav;
    std::string png;   // a picture as well, when not empty
    int png_width = 1200, png_height = 720;  // pixels, within picture.h's limits
    std::string title;  // drawn on the picture
    WaveScale png_scale = WaveScale::linear;  // how its waveform panel shows the level
    PictureMarks marks; // notes, bends and automation along the picture's time axis
    // Scale the whole render so its peak lands here (dBFS, finite, <= 0 in
    // practice). The sound is rendered to a float spool first and written
    // in a second pass.
    std::optional<double> normalize_dbfs;
    // Told at once of anything worth a warning (stale temporary files).
    std::function<void(const std::string &)> warn;
};

// What a render wrote. Levels are linear (full scale 1.0).
struct RenderResult {
    RenderStats stats;
    AudioStats signal;         // the samples given to the file (gain and normalize applied)
    double written_peak = 0;   // the largest |x| in the file (after clipping)
    int64_t clipped = 0;       // samples clipped to full scale (PCM and lossy formats)
    int64_t nan_zeroed = 0;    // NaN written as 0
    // The gain normalize applied (dB); not set without normalize or when
    // the render is silent (then nothing is scaled).
    std::optional<double> normalize_gain_db;
    bool to_standard_output = false;
    int png_width = 0, png_height = 0;  // of the picture written; 0 without one
};

// Opens the outputs first (a path that cannot be written fails before the
// render), renders `score` into them and makes them appear. Throws what
// render_to, AudioWriter and OutputFile throw; no file appears then.
// `plugin` is shared with the render for its length; `score`, `settings`
// and `output` are read during the call only.
RenderResult render_job(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                        const RenderOutput &output);

}  // namespace torvu::host
