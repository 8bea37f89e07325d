// The picture: a valid PNG of the asked size, the waveform scaled to its
// peak or drawn as its level in dBFS, the marks lane with its pitch axis
// and bends, the colour scale, the same bytes for the same sound, and
// memory bounded however long the sound is.
#include "render_support.h"

#include <io/picture.h>

#include <png.h>

#include <set>

namespace render_test {
namespace {

using torvu::host::PictureBuilder;
using torvu::host::PictureMarks;
using torvu::host::WaveScale;

struct Colour {
    uint8_t r, g, b;
};
constexpr Colour wave{90, 200, 255}, wave_rms{170, 230, 255}, wave_over{255, 80, 60}, note_colour{120, 220, 160},
    bend_colour{250, 110, 140};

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
    // The rows of column x holding any of the colours.
    std::vector<int> rows_in_column(int x, std::initializer_list<Colour> colours) const {
        std::vector<int> rows;
        for (int y = 0; y < h; ++y)
            for (const Colour &c : colours)
                if (has(x, y, c.r, c.g, c.b)) {
                    rows.push_back(y);
                    break;
                }
        return rows;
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

double mean(const std::vector<int> &v) {
    double s = 0;
    for (int x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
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

// The dB view: a quiet note and a loud one, each a quarter second, and the
// height of each one's level in a column of the waveform panel. The level
// rises from the floor (-60 dB) to the top (0 dBFS, or the peak rounded up
// to 6 dB beyond full scale), so the heights stand in the ratio of their
// distances from the floor; in the linear view they stand in the ratio of
// the amplitudes, and the quiet note is a line.
TEST(Picture, DecibelViewShowsQuietBesideLoud) {
    struct Case {
        double loud, quiet;  // dBFS
        double top;          // the panel's top, dBFS
    };
    for (const Case c : {Case{-1.0, -41.0, 0.0}, Case{-6.0, -30.0, 0.0}, Case{3.0, -37.0, 6.0},
                         Case{-1.0, -66.0, 0.0}}) {
        std::vector<float> x = sine(c.quiet, 12000, 1000.0);
        const std::vector<float> loud = sine(c.loud, 12000, 1000.0);
        x.insert(x.end(), loud.begin(), loud.end());
        const Image db = decode(torvu::host::encode_picture(x, 48000.0f, 1200, 720, "db", {}, WaveScale::db));
        const Image lin = decode(torvu::host::encode_picture(x, 48000.0f, 1200, 720, "linear"));
        ASSERT_TRUE(db.ok && lin.ok);
        // Columns well inside each note (a quarter and three quarters of the way).
        const int xq = db.w * 3 / 10, xl = db.w * 7 / 10;
        // Rows of the waveform panel (the upper third) in a column, with
        // or without the red of full scale and beyond.
        const auto level_rows = [](const Image &im, int col, bool red = true) {
            int n = 0;
            for (int y : im.rows_in_column(col, {wave, wave_rms, red ? wave_over : wave})) n += y < im.h / 3;
            return n;
        };
        const int q = level_rows(db, xq), l = level_rows(db, xl);
        const double floor = torvu::host::wave_db_floor;
        const double want = std::max(0.0, c.quiet - floor) / (c.loud - floor);
        ASSERT_GT(l, 100) << c.loud << " dBFS fills most of the panel";
        EXPECT_NEAR(double(q) / l, want, 0.03) << c.quiet << " beside " << c.loud << " dBFS";
        if (c.quiet > floor) EXPECT_GT(q, 20) << "above the floor";
        else EXPECT_EQ(q, 0) << "below the floor";
        // The loud note's height against the panel: (loud - floor) of (top - floor).
        const std::vector<int> panel = db.rows_in_column(xl, {{8, 8, 12}, {48, 48, 62}, wave, wave_rms, wave_over});
        ASSERT_FALSE(panel.empty());
        const int panel_h = panel.back() - panel.front() + 1;
        EXPECT_NEAR(double(l) / panel_h, (c.loud - floor) / (c.top - floor), 0.03);
        // Beyond full scale, the part above 0 dBFS is red.
        EXPECT_EQ(!db.rows_in_column(xl, {wave_over}).empty(), c.loud > 0.0);
        // Linear: the heights stand in the ratio of the amplitudes.
        EXPECT_NEAR(level_rows(lin, xq, false), level_rows(lin, xl) * std::pow(10.0, (c.quiet - c.loud) / 20), 3.0)
            << c.quiet << " beside " << c.loud << " dBFS";
    }
    // The level of a steady low note is steady: each column looks at 20 ms
    // or more, longer than the 10 ms period, not at the few samples under it.
    {
        const Image low = decode(
            torvu::host::encode_picture(sine(-6.0, 24000, 100.0), 48000.0f, 1200, 720, "low", {}, WaveScale::db));
        ASSERT_TRUE(low.ok);
        int lo = low.h, hi = 0;
        for (int col = low.w * 4 / 10; col < low.w * 8 / 10; ++col) {  // right of the panel's caption
            int n = 0;
            for (int y : low.rows_in_column(col, {wave, wave_rms})) n += y < low.h / 3;
            lo = std::min(lo, n);
            hi = std::max(hi, n);
        }
        EXPECT_LE(hi - lo, 2) << "rows of the level, from " << lo << " to " << hi;
        EXPECT_GT(lo, 100);
    }
    // Linear is what a picture is without asking.
    const auto x = sine(-12.0, 12000);
    EXPECT_TRUE(torvu::host::encode_picture(x, 48000.0f, 640, 360, "t") ==
                torvu::host::encode_picture(x, 48000.0f, 640, 360, "t", {}, WaveScale::linear));
}

TEST(Picture, NoteNames) {
    for (const auto &[key, name] : std::vector<std::pair<int, std::string>>{
             {60, "C4"}, {61, "C#4"}, {69, "A4"}, {21, "A0"}, {12, "C0"}, {11, "B-1"}, {0, "C-1"}, {127, "G9"}})
        EXPECT_EQ(torvu::host::note_name(key), name) << key;
}

// The lane's pitch axis runs from a C to a C around every pitch sounded,
// bends included, and names its ends and evenly spaced Cs between.
TEST(Picture, PitchAxisCoversTheNotes) {
    using Note = PictureMarks::Note;
    using Bend = PictureMarks::Bend;
    struct Case {
        const char *label;
        std::vector<Note> notes;
        std::vector<Bend> bends;
        double lane_px;
        int low, high;
        std::vector<int> labels;
    };
    const double label_px = 16;
    const std::vector<Case> cases{
        {"one C", {{0, 1, 60}}, {}, 120, 60, 72, {60, 72}},
        {"one A", {{0, 1, 45}}, {}, 120, 36, 48, {36, 48}},
        {"a B", {{0, 1, 71}}, {}, 120, 60, 72, {60, 72}},
        {"two notes", {{0, 1, 57}, {0, 1, 64}}, {}, 120, 48, 72, {48, 60, 72}},
        {"C to C", {{0, 1, 48}, {1, 2, 72}}, {}, 120, 48, 72, {48, 60, 72}},
        {"the lowest and highest key", {{0, 1, 0}, {0, 1, 127}}, {}, 400, 0, 132,
         {0, 12, 24, 36, 48, 60, 72, 84, 96, 108, 120, 132}},
        // A0..C8 in a short lane: every third octave, the axis grown to C9.
        {"a piano in 60 px", {{0, 1, 21}, {0, 1, 108}}, {}, 60, 12, 120, {12, 48, 84, 120}},
        {"a piano in 40 px", {{0, 1, 21}, {0, 1, 108}}, {}, 40, 12, 108, {12, 60, 108}},
        {"a piano in 10 px", {{0, 1, 21}, {0, 1, 108}}, {}, 10, 12, 108, {12, 108}},
        {"bent up past a C", {{0, 1, 71}}, {{0.5, 0, 2.0f}}, 120, 60, 84, {60, 72, 84}},
        {"bent down past a C", {{0, 1, 60}}, {{0.5, 0, -0.5f}}, 120, 48, 60, {48, 60}},
        {"a bend held from before the note", {{1, 2, 60}}, {{0.0, 0, -3.0f}}, 120, 48, 60, {48, 60}},
        {"bent both ways", {{1, 2, 60}}, {{0.0, 0, -3.0f}, {1.5, 0, 0.5f}}, 120, 48, 72, {48, 60, 72}},
        {"bent back before the note", {{1, 2, 60}}, {{0.0, 0, -3.0f}, {0.5, 0, 0.0f}}, 120, 60, 72, {60, 72}},
        {"a bend after the note", {{0, 1, 71}}, {{1.0, 0, 2.0f}}, 120, 60, 72, {60, 72}},
        {"a bend on another channel", {{0, 1, 71, 1}}, {{0.5, 0, 2.0f}}, 120, 60, 72, {60, 72}},
        {"a bend on the note's channel", {{0, 1, 71, 1}}, {{0.5, 1, 2.0f}}, 120, 60, 84, {60, 72, 84}},
        {"bends out of order", {{0, 2, 64}}, {{1.5, 0, 0.0f}, {0.5, 0, 9.0f}}, 120, 60, 84, {60, 72, 84}},
    };
    for (const Case &c : cases) {
        PictureMarks marks;
        marks.notes = c.notes;
        marks.bends = c.bends;
        const torvu::host::PitchAxis a = torvu::host::pitch_axis(marks, c.lane_px, label_px);
        EXPECT_EQ(a.low, c.low) << c.label;
        EXPECT_EQ(a.high, c.high) << c.label;
        EXPECT_EQ(a.labels, c.labels) << c.label;
        // What holds for any axis: it covers every key, its ends are named
        // Cs, and names more than two stand label_px apart.
        for (const Note &n : c.notes) {
            EXPECT_LE(a.low, n.key) << c.label;
            EXPECT_GE(a.high, n.key) << c.label;
        }
        ASSERT_GE(a.labels.size(), 2u) << c.label;
        EXPECT_EQ(a.labels.front(), a.low) << c.label;
        EXPECT_EQ(a.labels.back(), a.high) << c.label;
        for (int k : a.labels) EXPECT_EQ(k % 12, 0) << c.label;
        if (a.labels.size() > 2)
            EXPECT_GE(c.lane_px * (a.labels[1] - a.labels[0]) / (a.high - a.low), label_px) << c.label;
    }
}

// A bend draws a line at the bent pitch: two semitones up, it lies where an
// unbent note two semitones higher lies; no bend, or one on another
// channel, draws none.
TEST(Picture, BendsMoveTheLine) {
    const auto x = sine(-12.0, 24000);
    const auto picture = [&](int key, std::vector<PictureMarks::Bend> bends) {
        PictureMarks marks;
        marks.notes = {{0.0, 0.5, key, 0}};
        marks.bends = std::move(bends);
        return decode(torvu::host::encode_picture(x, 48000.0f, 1200, 720, "bends", marks));
    };
    const Image bent = picture(60, {{0.25, 0, 2.0f}}), higher = picture(62, {}), plain = picture(60, {}),
                elsewhere = picture(60, {{0.25, 5, 2.0f}});
    ASSERT_TRUE(bent.ok && higher.ok && plain.ok && elsewhere.ok);
    const int before = bent.w / 5, after = bent.w * 3 / 4;  // about 0.08 s and 0.4 s
    const std::vector<int> line_after = bent.rows_in_column(after, {bend_colour});
    const std::vector<int> note_62 = higher.rows_in_column(after, {note_colour});
    const std::vector<int> note_60 = plain.rows_in_column(after, {note_colour});
    ASSERT_FALSE(line_after.empty());
    ASSERT_FALSE(note_62.empty());
    ASSERT_FALSE(note_60.empty());
    EXPECT_NEAR(mean(line_after), mean(note_62), 1.5);
    EXPECT_LT(mean(line_after), mean(note_60) - 3) << "above the unbent note";
    // Before the bend the line runs along the note; the bar stays at its key.
    const std::vector<int> line_before = bent.rows_in_column(before, {bend_colour});
    ASSERT_FALSE(line_before.empty());
    EXPECT_NEAR(mean(line_before), mean(plain.rows_in_column(before, {note_colour})), 1.5);
    EXPECT_EQ(bent.rows_in_column(after, {note_colour}), note_60);
    for (const Image *im : {&plain, &elsewhere}) EXPECT_EQ(im->pixels_with(250, 110, 140), 0);
}

}  // namespace
}  // namespace render_test
