// One render from a score to its files: the sound streamed block by block
// into the output (memory stays flat however long the render is), an
// optional picture drawn from a decimated copy, level control, and the
// files appearing together only when everything succeeded.
#pragma once

#include "audio_io.h"
#include "render_engine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvu::host {

struct RenderOutput {
    std::string path;  // the sound; "-" is standard output (see output_file.h)
    SampleFormat format = SampleFormat::f32;
    Container container = Container::wav;
    std::string png;   // a picture as well, when not empty
    int png_width = 1200, png_height = 720;
    std::string title;  // drawn on the picture
    // Scale the whole render so its peak lands here (dBFS). The sound is
    // rendered to a float spool first and written in a second pass.
    std::optional<double> normalize_dbfs;
    // Told at once of anything worth a warning (stale temporary files).
    std::function<void(const std::string &)> warn;
};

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
    int png_width = 0, png_height = 0;
    double picture_rate = 0;   // the rate of the copy the picture was drawn from
};

// The largest copy the picture keeps, in frames: beyond it the copy is
// averaged down by halves (so a long render's spectrogram ends lower).
inline constexpr int64_t picture_max_frames = int64_t(1) << 23;

// Keeps a copy of the sound for a picture: every frame up to
// picture_max_frames, then averages of 2, 4, 8 ... frames, so the copy
// never holds more than picture_max_frames frames.
class PictureSink : public AudioSink {
public:
    explicit PictureSink(float sample_rate, int64_t max_frames = picture_max_frames);
    void write(const float *stereo, uint32_t frames) override;
    // The copy (interleaved stereo) and its rate.
    const std::vector<float> &samples() const { return copy_; }
    double rate() const { return rate_ / double(factor_); }

private:
    double rate_;
    int64_t max_frames_, factor_ = 1;
    std::vector<float> copy_;
    double acc_l_ = 0, acc_r_ = 0;
    int64_t acc_n_ = 0;
};

// Opens the outputs first (a path that cannot be written fails before the
// render), renders `score` into them and makes them appear. Throws what
// render_to, AudioWriter and OutputFile throw; no file appears then.
RenderResult render_job(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                        const RenderOutput &output);

}  // namespace torvu::host
