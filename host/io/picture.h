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

constexpr int picture_min_width = 320, picture_min_height = 240;

// How the waveform panel shows the sound: `linear` draws the wave scaled to
// its peak; `db` draws its level, the peak and RMS envelope in dBFS from
// wave_db_floor (the panel's bottom) up to 0 dBFS (its top), so a quiet note
// stays visible beside a loud one.
enum class WaveScale { linear, db };
constexpr double wave_db_floor = -60.0;

// What happened along the time axis, in seconds.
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
        std::string name;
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
PitchAxis pitch_axis(const PictureMarks &marks, double lane_px, double label_px);
// "C4" for 60, "A#-1" for 10.
std::string note_name(int key);

class PictureBuilder {
public:
    // Throws std::runtime_error for a size below the minimum or above 8192x8192.
    PictureBuilder(float sample_rate, int width, int height);
    ~PictureBuilder();
    PictureBuilder(const PictureBuilder &) = delete;
    PictureBuilder &operator=(const PictureBuilder &) = delete;

    // `frames` frames of interleaved stereo; the picture shows the mean of
    // the two channels (NaN and infinities as 0).
    void write(const float *stereo, size_t frames);
    int64_t frames() const;
    // Bytes of sound data held (the decimated copy), for checking that it
    // stays bounded.
    size_t bytes_held() const;

    // The PNG. `title` may hold any UTF-8 text.
    std::vector<unsigned char> encode(const std::string &title, const PictureMarks &marks = {},
                                      WaveScale scale = WaveScale::linear);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The picture of a whole signal at once.
std::vector<unsigned char> encode_picture(const std::vector<float> &stereo, float sample_rate, int width,
                                          int height, const std::string &title, const PictureMarks &marks = {},
                                          WaveScale scale = WaveScale::linear);
// The same, written to `path` as an OutputFile (see output_file.h); throws
// OutputFileError when it cannot be written.
void write_picture(const std::string &path, const std::vector<float> &stereo, float sample_rate, int width,
                   int height, const std::string &title);

}  // namespace torvu::host
