// A picture of a rendered sound, written as an 8-bit RGB PNG: the title,
// the waveform scaled to its peak, a lane of the notes and automated
// parameters, and a spectrogram with a logarithmic frequency axis and its
// dB colour scale, all over one labelled time axis.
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

// What happened along the time axis, in seconds.
struct PictureMarks {
    struct Note {
        double start = 0.0, end = 0.0;
        int key = 60;
    };
    struct Curve {
        std::string name;
        std::vector<std::pair<double, float>> points;  // (seconds, value), held beyond the ends
    };
    std::vector<Note> notes;
    std::vector<Curve> automations;
};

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
    std::vector<unsigned char> encode(const std::string &title, const PictureMarks &marks = {});

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The picture of a whole signal at once.
std::vector<unsigned char> encode_picture(const std::vector<float> &stereo, float sample_rate, int width,
                                          int height, const std::string &title, const PictureMarks &marks = {});
// The same, written to `path` as an OutputFile (see output_file.h); throws
// OutputFileError when it cannot be written.
void write_picture(const std::string &path, const std::vector<float> &stereo, float sample_rate, int width,
                   int height, const std::string &title);

}  // namespace torvu::host
