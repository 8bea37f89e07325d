// Audio and MIDI files for the render engine, and files that appear only
// when they are complete.
#pragma once

#include "render_engine.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvu::host {

// An input file (audio or MIDI) that cannot be read.
class InputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first channel of an audio file, and its sample rate.
struct MonoAudio {
    std::vector<float> samples;
    int sample_rate = 0;
    int channels = 0;
};
MonoAudio read_mono_audio(const std::string &path);  // throws InputFileError

enum class SampleFormat { f32, s24, s16 };
enum class Container { wav, flac };
const char *format_name(SampleFormat f);
const char *container_name(Container c);

// Writes interleaved stereo. PCM formats clip at full scale rather than
// wrap, and write NaN as 0. Throws std::runtime_error, whose message names
// the file `shown` (the file the user asked for, where `path` is a
// temporary one), or `path` when `shown` is empty.
void write_audio(const std::string &path, const std::vector<float> &stereo, int sample_rate,
                 SampleFormat format, Container container, const std::string &shown = "");

struct AudioStats {
    double peak = 0.0;       // largest |x| over finite samples
    double rms = 0.0;
    int64_t non_finite = 0;  // NaN or infinity
    int64_t over = 0;        // finite samples with |x| > 1
    int64_t full_scale = 0;  // finite samples with |x| >= 1 (clip in PCM)
};
AudioStats measure(const std::vector<float> &samples);

// A MIDI file as a score at `sample_rate`: notes (a note-on with velocity
// 0 is a note-off; an unmatched note-off is ignored; a note still held at
// the end ends at the end of the file), pitch bends scaled to
// +-`bend_semitones`, and control changes. Throws InputFileError.
Score read_midi(const std::string &path, float sample_rate, float bend_semitones = 2.0f);

// A file that becomes visible under its name only when commit() is called:
// it is written as a temporary file in the same folder and renamed.
// Without commit() the temporary file is removed.
class PendingFile {
public:
    explicit PendingFile(std::string final_path);  // throws std::runtime_error
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    const std::string &temp_path() const { return temp_; }
    const std::string &final_path() const { return final_; }
    void commit();  // throws std::runtime_error
    // Removes the file after a commit (to undo a half-finished set of files).
    void discard();

private:
    std::string final_, temp_;
    bool committed_ = false;
};

}  // namespace torvu::host
