// A picture of a rendered sound: the waveform over time above a
// spectrogram with a logarithmic frequency axis, both with labelled axes,
// written as an 8-bit RGB PNG.
#pragma once

#include <string>
#include <vector>

namespace torvu::host {

constexpr int picture_min_width = 320, picture_min_height = 240;

// The picture as PNG bytes. `stereo` is interleaved stereo at `sample_rate`; the picture shows the
// mean of the two channels. `title` is drawn at the top (characters the
// label font lacks show as '?'). Throws std::runtime_error when the size
// is below the minimum.
std::vector<unsigned char> encode_picture(const std::vector<float> &stereo, float sample_rate, int width,
                                          int height, const std::string &title);
// The same, written to `path` as an OutputFile (see output_file.h); throws
// OutputFileError when it cannot be written.
void write_picture(const std::string &path, const std::vector<float> &stereo, float sample_rate,
                   int width, int height, const std::string &title);

}  // namespace torvu::host
