// A picture of a rendered sound, written as an 8-bit RGB PNG: the title,
// the waveform scaled to its peak (or its level in dBFS), a lane of the
// notes with their pitch bends and the automated parameters, and a
// spectrogram with a logarithmic frequency axis and its dB colour scale,
// all over one labelled time axis.
//
// A PictureBuilder takes the sound block by block as it is rendered and
// keeps only a decimated copy: waveform bins and spectrum columns whose
// count is bounded by the picture's width (pairs are merged as the sound
// grows), so its memory depends on the picture's size, not the sound's
// length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// The smallest picture, in pixels.
constexpr int picture_min_width = 320, picture_min_height = 240;

// How the waveform panel shows the sound: `linear` draws the wave scaled to
// its peak; `db` draws its level, the peak and RMS envelope in dBFS from
// wave_db_floor (the panel's bottom) up to 0 dBFS (its top), so a quiet note
// stays visible beside a loud one.
enum class WaveScale { linear, db };
constexpr double wave_db_floor = -60.0;

// What happened along the time axis, in seconds.
//   Thread     a value; copy it anywhere.
//   Units      times in seconds from the start of the sound (drawn clamped
//              to it); `key` a MIDI note number (0 ... 127); curve values
//              are parameter values, drawn over 0 ... 1 (clamped).
struct PictureMarks {
    struct Note {
        double start = 0.0, end = 0.0;
        int key = 60;      // MIDI note number, 60 = C4
        int channel = 0;   // the channel whose bends move it
    };
    // A channel's pitch bend from `time` on, until its next bend; 0 before
    // its first.
    struct Bend {
        double time = 0.0;
        int channel = 0;
        float semitones = 0.0f;
    };
    struct Curve {
        std::string name;  // UTF-8
        std::vector<std::pair<double, float>> points;  // (seconds, value), held beyond the ends
    };
    std::vector<Note> notes;
    std::vector<Bend> bends;  // in any order; equal times keep their order
    std::vector<Curve> automations;
};

// The pitch axis of the notes lane: the MIDI keys at its bottom and top
// edge, both a C, and the Cs named beside it (C4 = 60), lowest first.
struct PitchAxis {
    int low = 60, high = 72;
    std::vector<int> labels;
};
// The axis for `marks`' notes, bends included: from the C at or below the
// lowest pitch sounded to the C at or above the highest (at least an octave),
// naming every octave, or every second, third... when the names would
// stand closer than `label_px` in a lane `lane_px` high; the lowest and
// highest C are always named (the axis grows upwards to end on one).
//   Thread     any thread, alongside any other call: no shared state.
//   Real-time  no: allocates the labels.
//   Units      keys are MIDI note numbers; lengths in pixels.
PitchAxis pitch_axis(const PictureMarks &marks, double lane_px, double label_px);
// "C4" for 60, "A#-1" for 10.
std::string note_name(int key);

// The picture of a sound that arrives block by block.
//   Thread     one thread at a time per object. Constructing and
//              destroying builders must not happen on two threads at
//              once (FFTW's planner is not thread-safe); write() and
//              encode() on different builders may.
//   Real-time  no: write() grows the decimated copy now and then and runs
//              an FFT per spectrum column; encode() draws with cairo.
//   Ownership  keeps only its decimated copy, never the caller's blocks.
//   Units      `sample_rate` in Hz (finite, positive); `width` and `height`
//              in pixels (picture_min_width ... 8192, picture_min_height
//              ... 8192); frames of interleaved stereo floats, full scale
//              at +-1.
class PictureBuilder {
public:
    // Throws std::runtime_error for a size below the minimum or above
    // 8192x8192, or a sample rate that is not finite and positive.
    PictureBuilder(float sample_rate, int width, int height);
    ~PictureBuilder();
    PictureBuilder(const PictureBuilder &) = delete;
    PictureBuilder &operator=(const PictureBuilder &) = delete;

    // `frames` frames of interleaved stereo; the picture shows the mean of
    // the two channels (NaN and infinities as 0). Reads `stereo` during
    // the call only.
    void write(const float *stereo, size_t frames);
    int64_t frames() const;  // written so far
    // Bytes of sound data held (the decimated copy), for checking that it
    // stays bounded.
    size_t bytes_held() const;

    // The PNG of the sound so far, as the caller's bytes, its waveform on
    // `scale`. `title` may hold any text: bytes that are not UTF-8, and
    // control characters, are drawn as '?'.
    std::vector<unsigned char> encode(const std::string &title, const PictureMarks &marks = {},
                                      WaveScale scale = WaveScale::linear);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The picture of a whole signal at once (interleaved stereo), as a
// PictureBuilder would draw it.
//   Thread     as PictureBuilder: not alongside another picture being
//              made or ended on another thread.
//   Real-time  no.
//   Ownership  reads `stereo` and `marks` during the call only.
std::vector<unsigned char> encode_picture(const std::vector<float> &stereo, float sample_rate, int width,
                                          int height, const std::string &title, const PictureMarks &marks = {},
                                          WaveScale scale = WaveScale::linear);
// The same, written to `path` as an OutputFile (see output_file.h); throws
// OutputFileError when it cannot be written.
//   Thread     as encode_picture.
//   Real-time  no: also writes the file.
//   Ownership  the file is whole at `path` when the call returns.
void write_picture(const std::string &path, const std::vector<float> &stereo, float sample_rate, int width,
                   int height, const std::string &title);

}  // namespace torvu::host
