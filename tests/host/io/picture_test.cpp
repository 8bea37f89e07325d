// The picture: a valid PNG of the asked size, the waveform scaled to its
// peak, the marks lane, the colour scale, the same bytes for the same
// sound, and memory bounded however long the sound is.
#include "render_support.h"

#include <io/picture.h>

#include <png.h>

#include <set>

namespace render_test {
namespace {

using torvu::host::PictureBuilder;
using torvu::host::PictureMarks;

struct Image {
    bool ok = false;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    bool has(int x, int y, uint8_t r, uint8_t g, uint8_t b) const {
        const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
        return rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b;
    }
    // Rows of the band [y0, y1) holding at least one pixel of the colour.
    int rows_with(int y0, int y1, uint8_t r, uint8_t g, uint8_t b) const {
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            bool found = false;
            for (int x = 0; x < w && !found; ++x) found = has(x, y, r, g, b);
            n += found;
        }
        return n;
    }
    int pixels_with(uint8_t r, uint8_t g, uint8_t b) const {
        int n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) n += has(x, y, r, g, b);
        return n;
    }
};

Image decode(const std::vector<unsigned char> &png) {
    Image im;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return im;
    img.format = PNG_FORMAT_RGB;
    im.w = int(img.width);
    im.h = int(img.height);
    im.rgb.resize(PNG_IMAGE_SIZE(img));
    im.ok = png_image_finish_read(&img, nullptr, im.rgb.data(), 0, nullptr) != 0;
    return im;
}

std::vector<float> sine(double dbfs, int frames, double hz = 220.0) {
    const double a = std::pow(10.0, dbfs / 20.0);
    std::vector<float> x(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
        x[2 * size_t(i)] = x[2 * size_t(i) + 1] = float(a * std::sin(2 * M_PI * hz * i / 48000.0));
    return x;
}

// The waveform fills its panel at any level: a quiet render is not a flat line.
TEST(Picture, WaveformIsScaledToItsPeak) {
    for (double level : {-37.0, -6.0, 0.0}) {
        const Image im = decode(torvu::host::encode_picture(sine(level, 24000), 48000.0f, 1200, 720, "sine"));
        ASSERT_TRUE(im.ok);
        ASSERT_EQ(im.w, 1200);
        ASSERT_EQ(im.h, 720);
        // The waveform panel is in the upper third; its colour spans most of it.
        const int rows = im.rows_with(0, im.h / 3, 90, 200, 255) + im.rows_with(0, im.h / 3, 170, 230, 255);
        EXPECT_GT(rows, 120) << level << " dBFS";
    }
    // Silence draws a picture too, with no wave in it.
    const Image quiet = decode(torvu::host::encode_picture(std::vector<float>(9600, 0.0f), 48000.0f, 640, 360, "silence"));
    ASSERT_TRUE(quiet.ok);
    EXPECT_LT(quiet.rows_with(0, quiet.h / 3, 90, 200, 255), 3);
}

TEST(Picture, MarksLaneAndColourScale) {
    PictureMarks marks;
    marks.notes = {{0.0, 0.2, 57}, {0.1, 0.4, 64}};
    marks.automations = {{"cutoff", {{0.0, 0.2f}, {0.5, 0.9f}}}};
    const auto x = sine(-12.0, 24000);
    const Image with = decode(torvu::host::encode_picture(x, 48000.0f, 800, 500, "marks", marks));
    const Image without = decode(torvu::host::encode_picture(x, 48000.0f, 800, 500, "marks"));
    ASSERT_TRUE(with.ok && without.ok);
    EXPECT_GT(with.pixels_with(120, 220, 160), 200) << "note bars";
    EXPECT_EQ(without.pixels_with(120, 220, 160), 0);
    EXPECT_GT(with.pixels_with(255, 200, 80), 20) << "the automation curve";
    // The colour scale's top (0 dB) and bottom (-120 dB) beside the spectrogram.
    for (const Image *im : {&with, &without}) {
        int top = 0, bottom = 0;
        for (int y = 0; y < im->h; ++y)
            for (int xx = im->w * 9 / 10; xx < im->w; ++xx) {
                top += im->has(xx, y, 255, 250, 190);
                bottom += im->has(xx, y, 0, 0, 0);
            }
        EXPECT_GT(top, 5);
        EXPECT_GT(bottom, 5);
    }
}

TEST(Picture, SameSoundSameBytesAndAnyTitle) {
    const auto x = sine(-20.0, 12000);
    const auto a = torvu::host::encode_picture(x, 48000.0f, 640, 360, "voice \xC3\xA9t\xC3\xA9 a2.wav");
    const auto b = torvu::host::encode_picture(x, 48000.0f, 640, 360, "voice \xC3\xA9t\xC3\xA9 a2.wav");
    EXPECT_TRUE(a == b);
    // Broken UTF-8, control characters and a title far too long still draw.
    const std::string odd = std::string("bad \xFF\xC3 \x1B[31m ") + std::string(500, 'w');
    const Image im = decode(torvu::host::encode_picture(x, 48000.0f, 640, 360, odd));
    EXPECT_TRUE(im.ok);
    EXPECT_THROW(PictureBuilder(48000.0f, 100, 100), std::runtime_error);
}

// Blocks or all at once, the same picture; and the copy it keeps stays
// the same size whether the sound lasts one minute or ten.
TEST(Picture, StreamedInBlocksWithBoundedMemory) {
    const auto x = sine(-3.0, 48000);
    PictureBuilder whole(48000.0f, 640, 360), blocks(48000.0f, 640, 360);
    whole.write(x.data(), x.size() / 2);
    for (size_t at = 0; at < x.size() / 2; at += 333) blocks.write(x.data() + 2 * at, std::min<size_t>(333, x.size() / 2 - at));
    EXPECT_TRUE(whole.encode("t") == blocks.encode("t"));

    PictureBuilder longer(8000.0f, 640, 360);
    std::vector<float> block(2 * 8000);
    uint32_t seed = 1;
    for (auto &v : block) v = float(int32_t(seed = seed * 1664525u + 1013904223u)) / 4294967296.0f;
    size_t after_one = 0;
    for (int second = 0; second < 600; ++second) {
        longer.write(block.data(), 8000);
        if (second == 59) after_one = longer.bytes_held();
    }
    EXPECT_EQ(longer.frames(), 600 * 8000);
    EXPECT_LE(longer.bytes_held(), after_one * 3 / 2);
    EXPECT_LT(longer.bytes_held(), size_t(4) << 20);
    const Image im = decode(longer.encode("ten minutes"));
    EXPECT_TRUE(im.ok);
}

}  // namespace
}  // namespace render_test
