// Audio files for the render engine: reading inputs, writing outputs block
// by block. The sample formats and containers, and how an output name picks
// one, are in common/file_format.h.
//
// Thread: each reader, writer and meter is used by one thread at a time;
// different ones may run on different threads at once (a batch writes its
// jobs in parallel). The free functions may be called from any thread.
// Real-time: none of the file calls is (they allocate, and read or write
// the file system); AudioMeter::add and stats neither allocate nor block.
// Samples are floats at full scale +-1.0; rates in Hz; sizes in frames
// (one sample per channel) unless said otherwise.
#pragma once

#include "input_file_error.h"
#include <files/output_file.h>

#include <common/file_format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace torvu::host {

// The first channel of an audio file, and its sample rate.
struct MonoAudio {
    std::vector<float> samples;
    int sample_rate = 0;
    int channels = 0;
};
// Reads the whole file into memory. Throws InputFileError.
MonoAudio read_mono_audio(const std::string &path);

// The first channel of an audio file, read block by block from its start
// (so a long input costs one block of memory). A render reads it on its
// rendering thread, through RenderSettings::input_reader.
class MonoAudioReader {
public:
    explicit MonoAudioReader(const std::string &path);  // throws InputFileError
    ~MonoAudioReader();
    MonoAudioReader(const MonoAudioReader &) = delete;
    MonoAudioReader &operator=(const MonoAudioReader &) = delete;
    int sample_rate() const { return rate_; }
    int channels() const { return channels_; }
    // The frames the file says it holds (0 for an empty file).
    int64_t frames() const { return frames_count_; }
    // The next `n` frames, zeros past the end. Throws InputFileError.
    void read(float *mono, uint32_t n);

private:
    std::string path_;
    SNDFILE *sf_ = nullptr;
    int fd_ = -1;  // on Windows, the descriptor sf_ reads
    int rate_ = 0, channels_ = 0;
    int64_t frames_count_ = 0;
    bool at_end_ = false;
    std::vector<float> frames_;
};

// Whether this build's libsndfile writes the combination (for a lossy
// container the format is not looked at). Asks libsndfile; no file is made.
bool can_write(Container c, SampleFormat f);

// Levels of samples, linear (see common/decibels.h for dB).
struct AudioStats {
    double peak = 0.0;       // largest |x| over finite samples
    double rms = 0.0;        // over finite samples
    int64_t finite = 0;      // samples that are neither NaN nor infinite
    int64_t non_finite = 0;  // NaN or infinity
    int64_t nan = 0;         // of which NaN
    int64_t over = 0;        // finite samples with |x| > 1
    int64_t full_scale = 0;  // finite samples with |x| >= 1 (clip in PCM)
};
AudioStats measure(const std::vector<float> &samples);

// AudioStats gathered block by block; add reads `count` samples (not
// frames) at `samples` during the call only.
class AudioMeter {
public:
    void add(const float *samples, size_t count);
    AudioStats stats() const;

private:
    AudioStats s_;
    double sum_ = 0.0;
    int64_t finite_ = 0;
};

// The most frames a file of this kind can hold, or -1 for no limit that a
// render can reach. WAV keeps its sizes in 32 bits: beyond 4 GiB of data
// its header would wrap and readers would see a fraction of the sound.
int64_t max_frames(Container container, SampleFormat format, int channels);

// Writes interleaved audio block by block into an output (see
// output_file.h: the file appears whole by finish(), "-" is standard
// output, devices and FIFOs are written in place). Float WAVs carry the
// extended format chunk and no PEAK chunk, so that the same samples give
// the same bytes. PCM and lossy formats clip at full scale rather than
// wrap, and write NaN as 0. Nothing is allocated per block beyond the
// first block of the largest size. Errors throw OutputFileError naming the
// path as given. The writer owns its output file; the pointer write()
// takes is read during the call only.
class AudioWriter {
public:
    // Opens the output (`sample_rate` in Hz, `channels` >= 1). `frame_limit`
    // below the container's own limit (0: that limit) is for tests, which
    // cannot write gigabytes. `policy`: what the output may find at `path`
    // (output_file.h).
    AudioWriter(const std::string &path, int sample_rate, SampleFormat format, Container container,
                int channels = 2, int64_t frame_limit = 0, const OutputPolicy &policy = {});
    ~AudioWriter();  // abort() unless finished
    AudioWriter(const AudioWriter &) = delete;
    AudioWriter &operator=(const AudioWriter &) = delete;

    // `frames` frames of `channels()` interleaved samples.
    void write(const float *interleaved, size_t frames);
    void write(const std::vector<float> &interleaved) { write(interleaved.data(), interleaved.size() / size_t(channels_)); }
    // Completes the file and makes it appear.
    void finish();
    // Closes and removes the unfinished file.
    void abort() noexcept;

    int channels() const { return channels_; }
    int64_t frames() const { return frames_; }
    // The samples given, before any conversion.
    AudioStats signal() const { return signal_.stats(); }
    // The samples as the file holds them: PCM as its integers / 2^15 or
    // 2^23 (NaN as the 0 written), float WAV as the floats themselves,
    // Ogg Vorbis and MP3 as the clipped floats given to the encoder.
    AudioStats written() const { return (clip_ ? written_ : signal_).stats(); }
    // The largest |x| the file holds (after clipping, where the format clips).
    double written_peak() const { return written().peak; }
    // Samples clipped to full scale, and NaN written as 0 (PCM and lossy formats).
    int64_t clipped() const { return clipped_; }
    int64_t nan_zeroed() const { return nan_zeroed_; }
    const OutputFile &file() const { return *file_; }
    OutputFile &file() { return *file_; }

private:
    void flush();                                // hands the pending frames to libsndfile
    void put(const float *samples, size_t frames);  // samples, or pcm_ for PCM

    std::unique_ptr<OutputFile> file_;
    SNDFILE *sf_ = nullptr;
#if defined(_WIN32)
    int out_fd_ = -1;  // the descriptor sf_ writes through
#endif
    int channels_ = 2;
    bool clip_ = false;  // PCM and lossy formats: written_ measures what the file holds
    int pcm_bits_ = 0;  // 16 or 24 for PCM, else 0
    // Frames as the file holds them, not yet handed to libsndfile: a WAV
    // file is written in pieces of flush_frames_ rather than one write()
    // per block (libsndfile does not buffer). The encoders of the other
    // containers get every block as it comes (flush_frames_ 0).
    std::vector<float> out_;  // the samples, or the levels PCM stands for
    std::vector<int> pcm_;    // PCM: the integers, left-aligned
    size_t pending_ = 0, flush_frames_ = 0;
    int64_t frames_ = 0, clipped_ = 0, nan_zeroed_ = 0;
    int64_t max_frames_ = -1;
    int sample_rate_ = 0;
    Container container_ = Container::wav;
    AudioMeter signal_, written_;
};

// Writes interleaved stereo (2 floats a frame) in one go through an
// AudioWriter; throws as it does.
void write_audio(const std::string &path, const std::vector<float> &stereo, int sample_rate,
                 SampleFormat format, Container container);

}  // namespace torvu::host
