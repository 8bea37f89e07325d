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
    // What the files may find at their paths (output_file.h).
    OutputPolicy policy;
    // Told at once of anything worth a warning (stale temporary files).
    std::function<void(const std::string &)> warn;
};

// What a render wrote. Levels are linear (full scale 1.0).
struct RenderResult {
    RenderStats stats;
    AudioStats signal;         // the samples given to the file (gain and normalize applied)
    AudioStats written;        // the samples as the file holds them (AudioWriter::written)
    double written_peak = 0;   // the largest |x| in the file (after clipping)
    int64_t clipped = 0;       // samples clipped to full scale (PCM and lossy formats)
    int64_t nan_zeroed = 0;    // NaN written as 0
    // The gain normalize applied (dB); not set without normalize or when
    // the render is silent (then nothing is scaled).
    std::optional<double> normalize_gain_db;
    bool to_standard_output = false;
    int png_width = 0, png_height = 0;  // of the picture written; 0 without one
};

// How the sound of a render came out, as the summary and a batch's
// manifest name it: non_finite when the signal held NaN or infinity
// (whatever the file made of them), else silent when what the file holds
// peaks below silence_peak (-120 dBFS), else ok.
enum class SoundVerdict { ok, silent, non_finite };
SoundVerdict sound_verdict(const RenderResult &r);
// "ok", "silent", "non_finite".
const char *verdict_name(SoundVerdict v);

// The gain in dB, in steps of 0.1 dB and rounded down, that would have
// kept the signal within full scale, for a render that clipped; `gain_db`
// is the gain it was rendered with (unset: 0 dB). Unset when nothing
// clipped.
std::optional<double> fitting_gain_db(const RenderResult &r, std::optional<double> gain_db);

// The non-finite samples of a signal as a person reads them: "1,234 NaN
// samples", "2 infinite samples", "1,234 NaN and 2 infinite samples".
std::string non_finite_text(const AudioStats &signal);

// The linear gain that scales a render peaking at `peak` (linear) to
// `dbfs`, as normalizing multiplies every sample by it; unset when the
// render is silent (peak 0) or the gain is not finite (then nothing is
// scaled).
std::optional<float> normalize_gain(double peak, double dbfs);

// Opens the outputs first (a path that cannot be written fails before the
// render), renders `score` into them and makes them appear. Throws what
// render_to, AudioWriter and OutputFile throw; no file appears then.
// `plugin` is shared with the render for its length; `score`, `settings`
// and `output` are read during the call only.
RenderResult render_job(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                        const RenderOutput &output);

}  // namespace torvu::host
