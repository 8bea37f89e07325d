/*
 * Renders a score into an audio file and an optional picture, then judges and describes how the
 * sound came out. Without normalizing, blocks go straight from render_to to the writer and the
 * picture builder. With it, they pass first through a temporary spool that measures the peak, and
 * a second pass feeds the same two. Both outputs are opened before rendering and finished only at
 * the end. The free functions below work on the measured levels: the normalizing gain, the
 * verdict, the gain that would have fitted and the wording for non-finite samples.
 */
#include "render_job.h"

#include <common/decibels.h>
#include <common/text_out.h>
#include <io/picture.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace torvu::host {

namespace {

// Forwards blocks to a picture.
class PictureBuilderSink : public AudioSink {
public:
    explicit PictureBuilderSink(PictureBuilder &b) : b_(b) {}
    void write(const float *stereo, uint32_t frames) override { b_.write(stereo, frames); }

private:
    // Borrowed, as is the writer below: the target must outlive its sink.
    PictureBuilder &b_;
};

// Forwards blocks to an AudioWriter.
class WriterSink : public AudioSink {
public:
    explicit WriterSink(AudioWriter &w) : w_(w) {}
    void write(const float *stereo, uint32_t frames) override { w_.write(stereo, frames); }

private:
    AudioWriter &w_;
};

// Raw float frames in an anonymous temporary file, for a second pass.
class SpoolSink : public AudioSink {
public:
    SpoolSink() : f_(std::tmpfile()) {
        // When this throws, the destructor does not run, so fclose is never given a null stream.
        if (!f_) throw OutputFileError("cannot make a temporary file for normalizing");
    }
    ~SpoolSink() override { std::fclose(f_); }
    void write(const float *stereo, uint32_t frames) override {
        // Measured while spooling, because the normalizing gain needs the peak of the whole render
        // before the first sample can be scaled.
        meter_.add(stereo, size_t(frames) * 2);
        if (std::fwrite(stereo, sizeof(float) * 2, frames, f_) != frames)
            throw OutputFileError("cannot write the temporary file for normalizing (disk full?)");
    }
    // Reads every frame back in blocks, in order.
    template <class F> void replay(F &&block) {
        // A stream must be flushed or repositioned between writing and reading. The flush also
        // brings out write errors that were still held in the buffer.
        if (std::fflush(f_) != 0 || std::fseek(f_, 0, SEEK_SET) != 0)
            throw OutputFileError("cannot read back the temporary file for normalizing");
        // The callback gets this buffer, not the file, and may change it in place, as the
        // normalizing pass does.
        std::vector<float> buf(size_t(65536) * 2);
        for (;;) {
            const size_t got = std::fread(buf.data(), sizeof(float) * 2, 65536, f_);
            if (got > 0) block(buf.data(), uint32_t(got));
            // A short read means the end or an error, told apart by ferror below. 100000 frames
            // come as 65536 and 34464; exactly 65536 take a second, empty read that calls nothing.
            if (got < 65536) break;
        }
        if (std::ferror(f_)) throw OutputFileError("cannot read back the temporary file for normalizing");
    }
    AudioStats stats() const { return meter_.stats(); }

private:
    std::FILE *f_;
    AudioMeter meter_;
};

}  // namespace

RenderResult render_job(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                        const RenderOutput &out) {
    if (out.normalize_dbfs && !std::isfinite(*out.normalize_dbfs))
        throw std::invalid_argument("the normalize level must be finite");
    AudioWriter wav(out.path, int(settings.pool.sample_rate), out.format, out.container, 2, 0, out.policy);
    std::optional<OutputFile> png;
    if (!out.png.empty()) png.emplace(out.png, out.policy);
    if (out.warn) {
        std::vector<std::string> stale = wav.file().warnings();
        if (png) stale.insert(stale.end(), png->warnings().begin(), png->warnings().end());
        // unique drops only neighbouring duplicates, so the sort is needed for a warning that both
        // files give to be told once.
        std::sort(stale.begin(), stale.end());
        stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
        for (const auto &w : stale) out.warn(w);
    }

    RenderResult r;
    std::optional<PictureBuilder> picture;
    if (png) picture.emplace(settings.pool.sample_rate, out.png_width, out.png_height);
    std::optional<PictureBuilderSink> to_picture;
    if (picture) to_picture.emplace(*picture);
    WriterSink to_file(wav);
    if (!out.normalize_dbfs) {
        std::vector<AudioSink *> sinks{&to_file};
        if (to_picture) sinks.push_back(&*to_picture);
        SinkSet all(sinks);
        render_to(plugin, score, settings, all, 0, &r.stats);
    } else {
        SpoolSink spool;
        render_to(plugin, score, settings, spool, 0, &r.stats);
        // The spooled blocks already carry settings.gain, so this gain comes on top of it.
        const std::optional<float> normalize = normalize_gain(spool.stats().peak, *out.normalize_dbfs);
        const float gain = normalize.value_or(1.0f);
        if (normalize) r.normalize_gain_db = db_from_gain(double(gain));
        spool.replay([&](float *block, uint32_t frames) {
            // Scaled before both targets are fed, so the picture shows the level that goes to the
            // file.
            if (r.normalize_gain_db)
                for (size_t i = 0; i < size_t(frames) * 2; ++i) block[i] *= gain;
            to_file.write(block, frames);
            if (picture) picture->write(block, frames);
        });
    }

    // Encoded and written before either file is finished, so a failure here leaves the sound
    // unfinished too.
    if (png) {
        const auto bytes = picture->encode(out.title, out.marks, out.png_scale);
        png->write(bytes.data(), bytes.size());
        r.png_width = out.png_width;
        r.png_height = out.png_height;
    }
    wav.finish();
    if (png) {
        // The sound is already finished at this point, so it is withdrawn when the picture fails:
        // either both appear or neither does.
        try {
            png->finish();
        } catch (...) {
            wav.file().withdraw();
            throw;
        }
    }
    r.signal = wav.signal();
    r.written = wav.written();
    r.written_peak = r.written.peak;
    r.clipped = wav.clipped();
    r.nan_zeroed = wav.nan_zeroed();
    r.to_standard_output = wav.file().kind() == OutputFile::Kind::standard_output;
    return r;
}

std::optional<float> normalize_gain(double peak, double dbfs) {
    // Written as a negation so that a NaN peak is turned away along with zero.
    if (!(peak > 0)) return std::nullopt;
    const float gain = static_cast<float>(gain_from_db(dbfs) / peak);
    // A tiny peak can ask for more than a float holds: 1e-40 raised to 0 dBFS would need a gain of
    // 1e40.
    if (!std::isfinite(gain)) return std::nullopt;
    return gain;
}

SoundVerdict sound_verdict(const RenderResult &r) {
    // Tested first, since NaN samples written as 0 could otherwise make the file look merely
    // silent.
    if (r.signal.non_finite > 0) return SoundVerdict::non_finite;
    if (r.written.peak < silence_peak) return SoundVerdict::silent;
    return SoundVerdict::ok;
}

const char *verdict_name(SoundVerdict v) {
    switch (v) {
    case SoundVerdict::ok: return "ok";
    case SoundVerdict::silent: return "silent";
    case SoundVerdict::non_finite: return "non_finite";
    }
    // Reached only by a value outside the enum.
    return "?";
}

std::optional<double> fitting_gain_db(const RenderResult &r, std::optional<double> gain_db) {
    if (r.clipped == 0 && r.signal.over == 0) return std::nullopt;
    // Without a finite peak above full scale there is no reduction to work out.
    if (!(r.signal.peak > 1.0) || !std::isfinite(r.signal.peak)) return std::nullopt;
    // A peak of 2.0 is about 6.02 dB over, so fit becomes -6.1. A peak of 10.0 is 20 dB over:
    // -20.0 would land it on 1.0 itself, so it becomes -20.1.
    const double over_db = db_from_gain(r.signal.peak);
    // Rounded down to 0.1 dB, with a step more where the rounding lands
    // the peak on full scale itself.
    double fit = std::floor(-over_db * 10.0) / 10.0;
    if (r.signal.peak * gain_from_db(fit) >= 1.0) fit -= 0.1;
    // The peak was measured with gain_db applied, so the correction adds to it: 3 dB with a fit of
    // -6.1 gives -3.1.
    return gain_db.value_or(0.0) + fit;
}

std::string non_finite_text(const AudioStats &s) {
    // non_finite counts NaN and infinities together.
    const int64_t inf = s.non_finite - s.nan;
    if (s.nan > 0 && inf > 0) return grouped(s.nan) + " NaN and " + grouped(inf) + " infinite samples";
    if (s.nan > 0) return grouped(s.nan) + (s.nan == 1 ? " NaN sample" : " NaN samples");
    return grouped(inf) + (inf == 1 ? " infinite sample" : " infinite samples");
}

}  // namespace torvu::host
