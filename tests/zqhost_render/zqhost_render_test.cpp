// zqhost render as a user runs it: the files it writes read back with
// libsndfile and libpng, the template's output against the same calls made
// directly through the library, warnings, and every error with its exit
// status and no file left behind.
#include "render_support.h"

#include <plugin/plugin_library.h>

#include <png.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>

namespace render_test {
namespace {

// Plugin paths that macros fix at build time. They are not interchangeable: the tests name osc's
// parameters fm and cutoff, while amp exists in tpl and is an unknown name to osc.
const std::string osc = TORVU_OSC_VOICE_1B_PATH;
const std::string tpl = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH;

// Returns a followed by b. The first list is taken by value, so the caller's own list stays as it
// was, and the extra arguments land after the fixed ones.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- formats

struct FormatCase {
    const char *label;
    // Name inside the scratch folder. Its extension picks the container unless args carries
    // --container.
    const char *file;
    std::vector<std::string> args;
    // The two halves of libsndfile's format word that the file must report when read back: the
    // container and the sample encoding.
    int major, subtype;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of a dump of the struct's bytes.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.label; }

// An empty fixture whose only job is to carry the parameter; each case builds its own state in the
// test body.
class RenderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RenderFormats, NoteReadsBackWithItsLengthRateAndFormat) {
    const FormatCase &c = GetParam();
    Scratch dir;
    const std::string out = dir.file(c.file);
    // 0.5 s at 44.1 kHz plus the 5 ms default release (220.5 -> 221 frames).
    const RunResult r = zqhost(cat({"render", osc, "--note", "45", "--seconds", "0.5", "--rate", "44100",
                              "-o", out},
                             c.args));
    // ASSERT, not EXPECT: after a failed run there may be no file to read, and the command's
    // stderr says more than the read errors that would follow.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(out);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.channels, 2);
    EXPECT_EQ(a.info.samplerate, 44100);
    EXPECT_EQ(a.info.frames, 22050 + 221);
    // The word is split with masks because libsndfile can also set byte-order bits in it, and
    // those are not under test.
    EXPECT_EQ(a.info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(a.info.format & SF_FORMAT_SUBMASK, c.subtype);
    EXPECT_GT(peak(a.samples), 1e-3) << "the note is silent";
    // Samples are interleaved left, right, so the index moves by two and compares the pair of one
    // frame. Equality is exact, for the lossy formats too. ASSERT stops at the first unequal pair
    // instead of printing thousands.
    for (size_t i = 0; i + 1 < a.samples.size(); i += 2) ASSERT_EQ(a.samples[i], a.samples[i + 1]) << i;
    // One summary line naming the file.
    EXPECT_NE(r.out.find(out + ": 0.505 s, 44100 Hz"), std::string::npos) << r.out;
    // The folder started empty, so this also proves that no temporary file stays behind after
    // success.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{c.file});
}

// The rows cover how the file type and format are chosen. Upper-case .WAV must work like .wav,
// .snd relies on --container, and without --format a WAV holds float but a FLAC 24-bit PCM. Float
// WAV is expected as WAVEX and PCM as plain WAV. The labels become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, RenderFormats,
    ::testing::Values(FormatCase{"wav_f32", "a.wav", {}, SF_FORMAT_WAVEX, SF_FORMAT_FLOAT},
                      FormatCase{"wav_s24", "a.wav", {"--format", "s24"}, SF_FORMAT_WAV, SF_FORMAT_PCM_24},
                      FormatCase{"wav_s16", "a.WAV", {"--format", "s16"}, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
                      FormatCase{"flac_by_extension", "a.flac", {"--format", "s16"}, SF_FORMAT_FLAC,
                                 SF_FORMAT_PCM_16},
                      FormatCase{"flac_by_option", "a.snd", {"--container", "flac", "--format", "s24"},
                                 SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
                      FormatCase{"flac_default", "a.flac", {}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
                      FormatCase{"ogg_vorbis", "a.ogg", {}, SF_FORMAT_OGG, SF_FORMAT_VORBIS},
                      FormatCase{"mp3", "a.mp3", {}, 0x230000, 0x0082}),
    [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------------ MIDI files

TEST(RenderMidi, FileSetsTheLengthAndEveryNoteSounds) {
    // At 192 ticks a second the note events fall at 0, 0.5, 1.0 and 1.5 s, and the controller at
    // tick 150 falls in the gap between the notes. The bend bytes 0x00, 0x60 make 0x60 * 128 =
    // 12288, which is 4096 above the centre of 8192, half of the upward range.
    Scratch dir;
    // Two notes, 0.5 s each, the second starting at 1 s, a bend and a CC.
    MidiBuilder()
        .event(0, {0x90, 57, 100})
        .event(48, {0xE0, 0x00, 0x60})
        .event(96, {0x80, 57, 0})
        .event(150, {0xB0, 74, 90})
        .event(192, {0x90, 64, 127})
        .event(288, {0x80, 64, 0})
        .write(dir.file("two.mid"));
    const std::string out = dir.file("two.wav");
    const RunResult r = zqhost({"render", osc, "--midi", dir.file("two.mid"), "--cc", "74=cutoff:0.2:0.8",
                          "--release", "10", "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(out);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.channels, 2);
    // No --rate is given, so this is the default rate, and the frame counts below depend on it.
    EXPECT_EQ(a.info.samplerate, 48000);
    EXPECT_EQ(a.info.frames, 72000 + 480);  // last note ends at 1.5 s, then 10 ms
    // Peak of a stretch given in seconds. Seconds become frames at 48 kHz, then times two because
    // each frame holds two floats: 1.0 s starts at float 96000. The stretch must lie inside the
    // render. The silent window used below starts at 0.52 s because the first note stops at 0.5 s
    // and its 10 ms release ends at 0.51 s.
    const auto window_peak = [&](double from_s, double to_s) {
        std::vector<float> w(a.samples.begin() + long(from_s * 48000) * 2,
                             a.samples.begin() + long(to_s * 48000) * 2);
        return peak(w);
    };
    EXPECT_GT(window_peak(0.0, 0.5), 1e-3);
    EXPECT_GT(window_peak(1.0, 1.5), 1e-3);
    // Between the notes, after the first one's release, nothing sounds.
    EXPECT_EQ(window_peak(0.52, 0.99), 0.0);
}

// Checks the example file only loosely, for more than three seconds and an audible peak, so the
// phrase can be edited without new numbers here.
TEST(RenderMidi, ExamplePhraseRenders) {
    Scratch dir;
    const std::string out = dir.file("phrase.wav");
    const RunResult r = zqhost({"render", osc, "--midi", EXAMPLE_PHRASE_PATH, "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(out);
    ASSERT_TRUE(a.ok);
    EXPECT_GT(a.info.frames, 48000 * 3);
    EXPECT_GT(peak(a.samples), 1e-3);
}

// ------------------------------------------- template against the library

struct DirectCase {
    const char *label;
    // Frames per block, passed as --block and used as the step of the direct loop, so both sides
    // cut the sound at the same places.
    uint32_t block;
    double seconds;
    // When false, no --input is given and the direct calls are fed zeros.
    bool with_input;
    int note;
    bool ramp = false;  // --note-start ramp: no prepare_block(0) after the mod
};

void PrintTo(const DirectCase &c, std::ostream *os) { *os << c.label; }

class TemplateBitExact : public ::testing::TestWithParam<DirectCase> {};

// One voice, note_on at frame 0, the mod set after it, the jump
// (prepare_block with 0 frames, unless --note-start ramp), blocks of --block
// frames with the last one short, freq from equal temperament, input fed
// one float per frame and zero after its end; --release 0 and velocity 127
// leave the plugin's samples untouched.
TEST_P(TemplateBitExact, RenderEqualsDirectCalls) {
    const DirectCase &c = GetParam();
    Scratch dir;
    const float rate = 48000.0f;
    // Stays empty without input, and the direct loop then reads zeros for every frame.
    std::vector<float> input;
    std::vector<std::string> extra;
    // The factor (i % 7) - 3 runs from -3 to 3 and gives neighbouring samples clearly different
    // values, unlike a slow sine alone. At 14400 or 9600 frames the render outlasts the 5000 input
    // samples; the 480 frames of block1 end well before them.
    if (c.with_input) {
        // Shorter than the render, so the zero padding after it is covered.
        for (int i = 0; i < 5000; ++i) input.push_back(0.3f * std::sin(0.01f * float(i)) * ((i % 7) - 3) / 3.0f);
        // Written at 48000 Hz, the rate of the direct voice. Another rate here would change the
        // rate of the render, as an input file sets it when --rate is absent.
        write_mono_float_wav(dir.file("in.wav"), input, 48000);
        extra = {"--input", dir.file("in.wav")};
    }
    if (c.ramp) extra.insert(extra.end(), {"--note-start", "ramp"});
    const std::string out = dir.file("t.wav");
    // std::to_string writes six decimals, so 0.25 is passed as 0.250000. A duration in the table
    // needs no more digits than that, or the command line and the frame count computed below would
    // start from different values.
    const RunResult r = zqhost(cat({"render", tpl, "--note", std::to_string(c.note), "--velocity", "127",
                              "--seconds", std::to_string(c.seconds), "--release", "0", "--block",
                              std::to_string(c.block), "--param", "amp=0.45", "--mod", "amp=0.05",
                              "-o", out},
                             extra));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(out);
    ASSERT_TRUE(a.ok);
    // A float file is required for the comparison: a PCM format would round the samples and no
    // bitwise match could be expected.
    ASSERT_EQ(a.info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);

    // Rounded to the nearest frame: 0.3 s gives 14400 and 0.01 s gives 480.
    const int64_t frames = std::llround(c.seconds * rate);
    ASSERT_EQ(a.info.frames, frames);
    // From here the same sound is made by hand. The order of calls is what is being tested:
    // parameter before the voice exists, then note_on, then the modulation, then the optional
    // zero-frame prepare_block. Moving one of them can change the first samples and break the
    // match.
    auto plugin = torvu::host::Plugin::load(tpl);
    auto inst = std::make_shared<torvu::host::Instance>(plugin);
    // Index 0 here and in set_mod must be the parameter and the modulation that the command line
    // calls amp.
    inst->set_param(0, 0.45f);
    torvu::host::Voice v(inst, rate);
    v.note_on(uint8_t(c.note), 1.0f, 0);
    v.set_mod(0, 0.05f);
    // Equal temperament around note 69 at 440 Hz: note 57 gives 220 Hz and note 81 gives 880 Hz.
    // The sum is done in double and narrowed once at the end, since a different rounding could
    // change the last bit of the pitch and so the samples.
    const float hz = static_cast<float>(440.0 * std::pow(2.0, (c.note - 69) / 12.0));
    if (!c.ramp) v.prepare_block(0, hz, float(c.note));
    // The expected output has two floats per frame, the input buffer one. The input buffer is
    // sized for a full block and reused, so each pass must overwrite the frames it hands on.
    std::vector<float> expect(size_t(frames) * 2), in(c.block);
    // Steps by whole blocks and shortens the last one. With 9600 frames and blocks of 4096, n is
    // 4096, 4096 and then 1408.
    for (int64_t f = 0; f < frames; f += c.block) {
        const uint32_t n = uint32_t(std::min<int64_t>(c.block, frames - f));
        // Frames past the end of the input read as zero. The bounds test comes first, so the
        // vector is not indexed beyond its size, nor at all when it is empty.
        for (uint32_t i = 0; i < n; ++i) in[i] = f + i < int64_t(input.size()) ? input[size_t(f + i)] : 0.0f;
        v.prepare_block(n, hz, float(c.note));
        // Writes straight into the expected buffer; the offset is f * 2 because f counts frames
        // and the buffer holds stereo floats.
        v.process(expect.data() + f * 2, n, in.data(), 1);
    }
    // Must hold before the loop below, which indexes both buffers with one counter.
    ASSERT_EQ(a.samples.size(), expect.size());
    // Counts differing floats and remembers the first. memcmp compares bits, so 0.0 and -0.0 count
    // as different while identical NaNs match. The increment sits after &&, so it runs only on a
    // mismatch, and first is set only while the old count is still 0.
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < expect.size(); ++i)
        if (std::memcmp(&a.samples[i], &expect[i], sizeof(float)) != 0 && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at float " << first << ": " << a.samples[first] << " vs " << expect[first];
    // Two silent buffers would also be equal, so the sound must be audible for the match to mean
    // something.
    EXPECT_GT(peak(a.samples), 0.01);
}

// The block sizes are chosen against the length. 256 leaves a last block of 224 out of 12000
// frames, 100 divides 14400 evenly, 1 makes 480 one-frame calls, and 4096 ends on a short block.
// The ramp rows repeat two setups' sizes without the zero-frame call.
INSTANTIATE_TEST_SUITE_P(Calls, TemplateBitExact,
                         ::testing::Values(DirectCase{"block256_no_input", 256, 0.25, false, 57},
                                           DirectCase{"block100_input", 100, 0.3, true, 69},
                                           DirectCase{"block1", 1, 0.01, true, 60},
                                           DirectCase{"block4096_uneven", 4096, 0.2, true, 81},
                                           DirectCase{"block100_ramp", 100, 0.3, true, 69, true},
                                           DirectCase{"block4096_ramp", 4096, 0.2, false, 81, true}),
                         [](const auto &info) { return std::string(info.param.label); });

// 2205 samples at 22050 Hz last 0.1 s, half of the requested 0.2 s, so the length follows
// --seconds and only the rate comes from the file: 0.2 * 22050 = 4410 frames. At the default 48000
// Hz it would be 9600.
TEST(RenderInput, SetsTheRateUnlessOneIsGiven) {
    Scratch dir;
    write_mono_float_wav(dir.file("in.wav"), std::vector<float>(2205, 0.25f), 22050);
    const RunResult r = zqhost({"render", tpl, "--input", dir.file("in.wav"), "--seconds", "0.2", "--release",
                                "0", "-o", dir.file("o.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(dir.file("o.wav"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.samplerate, 22050);
    EXPECT_EQ(a.info.frames, 4410);
}

// Numbers too small for a normal double are numbers all the same: a time of
// 1e-320 s is a subnormal, and a value of 1e-50 becomes 0 as a float.
TEST(RenderNumbers, TinyValuesAreAccepted) {
    Scratch dir;
    const RunResult r = zqhost({"render", osc, "--automate", "fm=1e-320:0.5,0.1:1e-50", "--param", "cutoff=1e-50",
                                "--seconds", "0.05", "-o", dir.file("o.wav")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("o.wav")));
}

// Renders the same note at two velocities and expects a linear ratio: at 64 every sample is 64 /
// 127, about 0.504, of the one at 127. The tolerance of 1e-6 leaves room for float rounding only.
TEST(RenderVelocity, ScalesTheOutputInTheHost) {
    Scratch dir;
    std::vector<float> loud, soft;
    for (const char *vel : {"127", "64"}) {
        const std::string out = dir.file(std::string("v") + vel + ".wav");
        const RunResult r = zqhost({"render", tpl, "--velocity", vel, "--seconds", "0.1", "--release", "0", "-o", out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        (std::string(vel) == "127" ? loud : soft) = read_audio(out).samples;
    }
    // Equal sizes keep soft[i] in range below, and the peak check after it rules out comparing
    // silence with silence, where any scaling would pass.
    ASSERT_EQ(loud.size(), soft.size());
    ASSERT_GT(peak(loud), 0.01);
    for (size_t i = 0; i < loud.size(); ++i) ASSERT_NEAR(soft[i], loud[i] * 64.0 / 127.0, 1e-6) << i;
}

// ---------------------------------------------------------------- picture

struct PngHeader {
    // Stays false until the whole picture has been read, so a caller must check it before using
    // the other fields.
    bool ok = false;
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    size_t colours = 0;  // distinct pixel values
    std::set<uint32_t> palette;  // those values, 0xRRGGBB
};

// Reads a whole PNG and collects its size, pixel format and distinct colours. A file that does not
// open, or that libpng rejects, comes back with ok false instead of ending the test run.
PngHeader read_png(const std::string &path) {
    PngHeader h;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return h;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports a read error by jumping back here with a nonzero value, so this must be set
    // up before the first reading call. The branch then releases both the libpng structures and
    // the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        h.ok = false;
        return h;
    }
    png_init_io(png, f);
    // Decodes everything in one call with no conversion, so the bit depth and colour type read
    // below are those stored in the file.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    h.width = png_get_image_width(png, info);
    h.height = png_get_image_height(png, info);
    h.bit_depth = png_get_bit_depth(png, info);
    h.color_type = png_get_color_type(png, info);
    // The rows belong to the libpng structures and are valid only until png_destroy_read_struct,
    // so the pixels are gathered before it.
    png_bytepp rows = png_get_rows(png, info);
    std::set<uint32_t> seen;
    for (png_uint_32 y = 0; y < h.height; ++y)
        for (png_uint_32 x = 0; x < h.width; ++x) {
            // Three bytes per pixel fits 8-bit RGB without alpha, the one layout the picture test
            // accepts.
            const png_bytep p = rows[y] + 3 * x;
            // Packs red, green and blue into one number: bytes FA, 6E, 8C become 0xFA6E8C, the
            // form in which the tests look up a colour.
            seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    // The count is taken before the set is moved, because a moved-from set has no guaranteed size.
    h.colours = seen.size();
    h.palette = std::move(seen);
    h.ok = true;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return h;
}

TEST(RenderPicture, PngOfTheStatedSize) {
    struct Case {
        std::vector<std::string> size_args;
        png_uint_32 w, h;
    };
    // The first row passes no size and so fixes the default at 1200x720; the others check that
    // --png-size is followed. Each row has a scratch folder of its own, so no picture from an
    // earlier row can be read by mistake.
    for (const Case &c : {Case{{}, 1200, 720}, Case{{"--png-size", "640x360"}, 640, 360},
                          Case{{"--png-size", "320x240"}, 320, 240}}) {
        Scratch dir;
        const RunResult r = zqhost(cat({"render", osc, "--seconds", "0.3", "-o", dir.file("a.wav"), "--png",
                                  dir.file("a.png")},
                                 c.size_args));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const PngHeader h = read_png(dir.file("a.png"));
        ASSERT_TRUE(h.ok) << "not a readable PNG";
        EXPECT_EQ(h.width, c.w);
        EXPECT_EQ(h.height, c.h);
        EXPECT_EQ(h.bit_depth, 8);
        EXPECT_EQ(h.color_type, PNG_COLOR_TYPE_RGB);
        // Axes, labels, waveform and a spectrogram make many colours; a blank
        // or one-colour picture does not.
        EXPECT_GT(h.colours, 50u);
        // The summary must state the size as well, for example "a.png (640x360)".
        EXPECT_NE(r.out.find("a.png (" + std::to_string(c.w) + "x" + std::to_string(c.h) + ")"),
                  std::string::npos)
            << r.out;
    }
}

// The picture's options and the score's bends reach it: --png-scale db
// draws another waveform panel of the same sound, linear is the default,
// and a note bent on its channel gets its line (in the bend colour) in the
// notes lane.
TEST(RenderPicture, ScaleAndBendsReachThePicture) {
    Scratch dir;
    // Middle C on channel 2 for one second, bent a semitone up halfway (at
    // 120 bpm) on its own channel, or on another.
    MidiBuilder().event(0, {0x91, 60, 100}).event(96, {0xE1, 0x00, 0x60}).event(192, {0x81, 60, 0})
        .write(dir.file("bent.mid"));
    MidiBuilder().event(0, {0x91, 60, 100}).event(96, {0xE0, 0x00, 0x60}).event(192, {0x81, 60, 0})
        .write(dir.file("plain.mid"));
    // Renders one MIDI file and returns the bytes of its picture. It uses EXPECT because ASSERT
    // returns without a value and cannot be used in a lambda that returns a string. The WAV is
    // overwritten on each call; only the pictures keep separate names.
    const auto picture = [&](const std::string &midi, const std::string &name, std::vector<std::string> extra) {
        const RunResult r = zqhost(cat({"render", osc, "--midi", dir.file(midi), "-o", dir.file("o.wav"), "--png",
                                        dir.file(name), "--png-size", "640x360"},
                                       extra));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(dir.file(name));
    };
    const std::string plain = picture("plain.mid", "plain.png", {}), bent = picture("bent.mid", "bent.png", {}),
                      linear = picture("bent.mid", "linear.png", {"--png-scale", "linear"}),
                      db = picture("bent.mid", "db.png", {"--png-scale", "db"});
    // Compares whole files byte for byte, so the picture must be reproducible from run to run and
    // must not contain anything that depends on its own file name.
    EXPECT_EQ(bent, linear);
    EXPECT_NE(bent, db);
    const uint32_t bend_colour = 0xFA6E8C;
    // The bend is looked up by its exact colour, so a change of that colour in the picture must be
    // repeated here. The db picture must have it too, as the scale concerns the waveform panel and
    // not the notes. In plain.mid the bend goes to channel 1 while the note plays on channel 2, so
    // no line may appear.
    EXPECT_EQ(read_png(dir.file("bent.png")).palette.count(bend_colour), 1u);
    EXPECT_EQ(read_png(dir.file("db.png")).palette.count(bend_colour), 1u);
    EXPECT_EQ(read_png(dir.file("plain.png")).palette.count(bend_colour), 0u);
}

// --------------------------------------------------------------- warnings

TEST(RenderWarnings, SilenceClippingAndNonFiniteAreReported) {
    struct Case {
        const char *label;
        std::string lib;
        std::vector<std::string> args;
        const char *warning;  // nullptr: no warning at all
    };
    // Both clipping rows use the same sound: in a float file the report only has to say that it
    // clips, while for s16 it must name 16-bit PCM. The plain row shows that an ordinary render
    // prints nothing on stderr.
    const Case cases[] = {
        {"plain", tpl, {}, nullptr},
        {"silent", tpl, {"--param", "amp=0"}, "silent"},
        {"clips_float", osc, {"--param", "fm=0.5", "--param", "flt_off=0.5", "--param", "vsync_off=0.5"},
         "clips"},
        {"clips_pcm", osc,
         {"--param", "fm=0.5", "--param", "flt_off=0.5", "--param", "vsync_off=0.5", "--format", "s16"},
         "clips in 16-bit PCM"},
        {"non_finite", osc, {"--param", "color=-5"}, "NaN samples"},
    };
    for (const Case &c : cases) {
        // Names the case in every failure message of this pass, since all cases share the same
        // lines.
        SCOPED_TRACE(c.label);
        Scratch dir;
        const RunResult r = zqhost(cat({"render", c.lib, "--seconds", "0.3", "-o", dir.file("w.wav")}, c.args));
        // NaN in the sound is a failure found; the file is written all the same.
        EXPECT_EQ(r.exit_code, std::string(c.label) == "non_finite" ? 1 : 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file("w.wav")));
        if (c.warning) EXPECT_NE(r.err.find(std::string("warning: ")), std::string::npos) << r.err;
        // The else below belongs to this second if: when no warning is expected, stderr must be
        // completely empty.
        if (c.warning) EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, "");
    }
}

// ----------------------------------------------------------------- errors

struct ErrorCase {
    const char *label;
    // In this table 2 goes with arguments that are refused, 3 with a library or input file that
    // cannot be used, and 1 with an output that cannot be written.
    int exit_code;
    // Text that must occur somewhere in stderr, not the full message.
    const char *message;
    // Arguments after "render"; "@" is replaced by the scratch folder.
    std::vector<std::string> args;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.label; }

class RenderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RenderErrors, ExitStatusMessageAndNoOutputLeft) {
    // Every case gets the same set of input files, whether it uses them or not, so a row can name
    // any of them without its own setup. The text files are written through temporaries, which
    // close at the end of each statement and so are complete before the command runs.
    const ErrorCase &c = GetParam();
    Scratch dir;
    std::ofstream(dir.file("notes.so")) << "a text file, not a library\n";
    std::ofstream(dir.file("bad.mid")) << "MThd but not really a MIDI file";
    std::ofstream(dir.file("bad.wav")) << "RIFF and then nothing useful";
    MidiBuilder().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).write(dir.file("ok.mid"));
    write_mono_float_wav(dir.file("in44.wav"), std::vector<float>(441, 0.1f), 44100);
    // Files whose header names a rate no render may run at.
    write_mono_float_wav(dir.file("in1hz.wav"), std::vector<float>(8, 0.1f), 1);
    write_mono_float_wav(dir.file("in999.wav"), std::vector<float>(8, 0.1f), 999);
    write_mono_float_wav(dir.file("in655M.wav"), std::vector<float>(8, 0.1f), 655360000);
    write_mono_float_wav(dir.file("inmax.wav"), std::vector<float>(8, 0.1f), 2147483647);
    // A folder that two cases name as their output, and another uses as a detour in a path.
    std::filesystem::create_directory(dir.file("taken"));
    // Taken after the last input file is made and before the command runs; the comparison at the
    // end finds anything added or removed in between.
    const auto before = dir.listing();

    std::vector<std::string> args{"render"};
    for (std::string a : c.args) {
        // OSC and TPL are replaced only when they are the whole argument, unlike "@", which is
        // replaced anywhere in it.
        if (a == "OSC") a = osc;
        if (a == "TPL") a = tpl;
        // Searches again from the start after each replacement until no "@" is left, so the path
        // of the scratch folder must not contain one itself.
        for (size_t at; (at = a.find('@')) != std::string::npos;) a.replace(at, 1, dir.path().string());
        args.push_back(a);
    }
    const RunResult r = zqhost(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    // A failed run must not print the line that reports a finished file.
    EXPECT_EQ(r.out.find("Hz, stereo"), std::string::npos) << "no summary on failure: " << r.out;
    // Neither the outputs nor a temporary file are left behind.
    EXPECT_EQ(dir.listing(), before);
    // Looks inside the folder separately, so that a temporary file left in it is found as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("taken")));
}

// The numbers sit just past the limits they test. 1e39 is a valid double but exceeds the largest
// float, about 3.4e38, and 1e400 exceeds a double. 3000 s at 96 kHz is 288,000,000 frames, above
// the 172,800,000 of an hour at 48 kHz. 12000 s at 48 kHz is 576,000,000 frames, above the WAV
// limit of 536870399, which at 8 bytes a frame is just under 4 GiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderErrors,
    ::testing::Values(
        ErrorCase{"no_such_library", 3, "no such file", {"@/absent.so", "-o", "@/o.wav", "--png", "@/o.png"}},
        ErrorCase{"not_a_library", 3, "not a loadable shared library", {"@/notes.so", "-o", "@/o.wav"}},
        ErrorCase{"unknown_param", 2, "its parameters are: freq_2, fm, phase_rand, cutoff",
                  {"OSC", "--param", "cutof=0.5", "-o", "@/o.wav", "--png", "@/o.png"}},
        ErrorCase{"unknown_mod", 2, "detune", {"OSC", "--mod", "phase_rand=0.5", "-o", "@/o.wav"}},
        ErrorCase{"unknown_automated_param", 2, "freq_2", {"OSC", "--automate", "amp=0:1", "-o", "@/o.wav"}},
        ErrorCase{"unknown_cc_target", 2, "amp", {"TPL", "--cc", "74=cutoff", "-o", "@/o.wav"}},
        ErrorCase{"param_value", 2, "not a finite number", {"OSC", "--param", "fm=loud", "-o", "@/o.wav"}},
        ErrorCase{"param_without_value", 2, "expected NAME=VALUE", {"OSC", "--param", "fm", "-o", "@/o.wav"}},
        // Numbers: NaN passes no check, and what the plugin gets as a float
        // must be finite as a float.
        ErrorCase{"param_beyond_float", 2, "beyond the range of a 32-bit float",
                  {"OSC", "--param", "fm=1e39", "-o", "@/o.wav"}},
        ErrorCase{"mod_beyond_float", 2, "beyond the range", {"OSC", "--mod", "fm=-1e39", "-o", "@/o.wav"}},
        ErrorCase{"automate_beyond_float", 2, "beyond the range",
                  {"OSC", "--automate", "fm=0:1e39", "-o", "@/o.wav"}},
        ErrorCase{"cc_beyond_float", 2, "beyond the range", {"OSC", "--cc", "74=cutoff:0:1e39", "-o", "@/o.wav"}},
        ErrorCase{"rate_nan", 2, "not a finite number", {"OSC", "--rate", "nan", "-o", "@/o.wav"}},
        ErrorCase{"seconds_nan", 2, "not a finite number", {"OSC", "--seconds", "nan", "-o", "@/o.wav"}},
        ErrorCase{"release_nan", 2, "not a finite number", {"OSC", "--release", "NaN", "-o", "@/o.wav"}},
        ErrorCase{"bend_range_nan", 2, "not a finite number", {"OSC", "--bend-range", "nan", "-o", "@/o.wav"}},
        ErrorCase{"seconds_huge", 2, "not a finite number", {"OSC", "--seconds", "1e400", "-o", "@/o.wav"}},
        ErrorCase{"automate_missing_value", 2, "TIME:VALUE",
                  {"OSC", "--automate", "cutoff=0:0.2,1", "-o", "@/o.wav", "--png", "@/o.png"}},
        ErrorCase{"automate_bad_number", 2, "not a finite number",
                  {"OSC", "--automate", "cutoff=0:0.2,x:1", "-o", "@/o.wav"}},
        ErrorCase{"automate_backwards", 2, "must not go backwards",
                  {"OSC", "--automate", "cutoff=1:0.2,0.5:1", "-o", "@/o.wav"}},
        ErrorCase{"cc_number", 2, "0..127", {"OSC", "--cc", "128=cutoff", "-o", "@/o.wav"}},
        ErrorCase{"cc_range", 2, "NAME:LOW:HIGH", {"OSC", "--cc", "74=cutoff:0", "-o", "@/o.wav"}},
        ErrorCase{"note_range", 2, "--note", {"OSC", "--note", "128", "-o", "@/o.wav"}},
        ErrorCase{"too_long", 2, "one hour at 48 kHz",
                  {"OSC", "--seconds", "3000", "--rate", "96000", "-o", "@/o.wav", "--png", "@/o.png"}},
        // 3.1 hours of stereo float fill a WAV file's 32-bit sizes.
        ErrorCase{"wav_too_long", 2, "WAV file holds at most 536870399 frames",
                  {"OSC", "--seconds", "12000", "-o", "@/o.wav"}},
        ErrorCase{"flac_float", 2, "FLAC holds PCM only", {"OSC", "-o", "@/o.flac", "--format", "f32"}},
        // Rates a file cannot hold: not whole, or beyond the container.
        ErrorCase{"flac_rate", 2, "FLAC holds rates up to 655350 Hz, not 768000 Hz",
                  {"OSC", "-o", "@/o.flac", "--format", "s24", "--rate", "768000", "--seconds", "0.01"}},
        ErrorCase{"rate_fraction", 2, "'44100.5' is not a whole number of Hz",
                  {"OSC", "--rate", "44100.5", "-o", "@/o.wav"}},
        ErrorCase{"ogg_rate", 2, "Ogg Vorbis holds rates up to 200000 Hz", {"OSC", "--rate", "384000", "-o", "@/o.ogg"}},
        ErrorCase{"mp3_rate", 2, "MP3 holds only 8000", {"OSC", "--rate", "96000", "-o", "@/o.mp3"}},
        ErrorCase{"bad_format", 2, "--format", {"OSC", "--format", "f64", "-o", "@/o.wav"}},
        ErrorCase{"png_size", 2, "--png-size", {"OSC", "-o", "@/o.wav", "--png", "@/o.png", "--png-size", "10x10"}},
        ErrorCase{"missing_midi", 3, "cannot read MIDI file", {"OSC", "--midi", "@/none.mid", "-o", "@/o.wav"}},
        ErrorCase{"unreadable_midi", 3, "cannot read MIDI file",
                  {"OSC", "--midi", "@/bad.mid", "-o", "@/o.wav", "--png", "@/o.png"}},
        // A terminal control sequence in a path is shown, not sent.
        ErrorCase{"control_chars_in_path", 3, "none\\x1B[31m.mid",
                  {"OSC", "--midi", "@/none\x1b[31m.mid", "-o", "@/o.wav"}},
        ErrorCase{"midi_and_note", 2, "excludes", {"OSC", "--midi", "@/ok.mid", "--note", "60", "-o", "@/o.wav"}},
        ErrorCase{"missing_input", 3, "cannot read audio file", {"TPL", "--input", "@/none.wav", "-o", "@/o.wav"}},
        ErrorCase{"unreadable_input", 3, "cannot read audio file",
                  {"TPL", "--input", "@/bad.wav", "-o", "@/o.wav", "--png", "@/o.png"}},
        ErrorCase{"input_rate", 2, "--rate 44100",
                  {"TPL", "--input", "@/in44.wav", "--rate", "48000", "-o", "@/o.wav"}},
        // An input file's rate meets the limits of --rate, with or without it.
        ErrorCase{"input_rate_1hz", 3, "in1hz.wav is at 1 Hz; zqhost renders at 1000 to 768000 Hz",
                  {"TPL", "--input", "@/in1hz.wav", "--seconds", "0.2", "-o", "@/o.wav"}},
        ErrorCase{"input_rate_999", 3, "is at 999 Hz", {"TPL", "--input", "@/in999.wav", "-o", "@/o.wav"}},
        ErrorCase{"input_rate_655M", 3, "is at 655360000 Hz",
                  {"TPL", "--input", "@/in655M.wav", "--seconds", "0.2", "-o", "@/o.wav", "--png", "@/o.png"}},
        ErrorCase{"input_rate_int_max", 3, "is at 2147483647 Hz",
                  {"TPL", "--input", "@/inmax.wav", "--rate", "48000", "-o", "@/o.wav"}},
        ErrorCase{"output_folder_missing", 1, "cannot", {"OSC", "-o", "@/no/such/folder/o.wav"}},
        ErrorCase{"output_is_a_folder", 1, "cannot write", {"OSC", "--seconds", "0.05", "-o", "@/taken"}},
        // An output that is an input, whatever its spelling, before anything is rendered.
        ErrorCase{"input_is_output", 2, "in44.wav is the same file as --input",
                  {"TPL", "--input", "@/in44.wav", "-o", "@/in44.wav"}},
        ErrorCase{"midi_is_output", 2, "same file as --midi", {"OSC", "--midi", "@/ok.mid", "-o", "@/./ok.mid"}},
        ErrorCase{"library_is_output", 2, "same file as LIB", {"@/notes.so", "-o", "@/taken/../notes.so"}},
        ErrorCase{"png_is_output", 2, "name the same file", {"OSC", "-o", "@/o.wav", "--png", "@/o.wav"}},
        ErrorCase{"png_is_input", 2, "ok.mid is the same file as --midi",
                  {"OSC", "--midi", "@/ok.mid", "-o", "@/o.wav", "--png", "@/ok.mid"}},
        // The file type follows the extension, or --container.
        ErrorCase{"unknown_extension", 2, "the extension .aiff names no file type", {"OSC", "-o", "@/o.aiff"}},
        ErrorCase{"unknown_container", 2, "--container must be wav, flac, ogg or mp3",
                  {"OSC", "-o", "@/o.wav", "--container", "aiff"}},
        ErrorCase{"format_for_lossy", 2, "--format does not apply to Ogg Vorbis",
                  {"OSC", "-o", "@/o.ogg", "--format", "s16"}},
        ErrorCase{"png_folder_missing", 1, "cannot", {"OSC", "-o", "@/o.wav", "--png", "@/no/o.png"}},
        ErrorCase{"png_scale", 2, "--png-scale must be linear or db, not 'log'",
                  {"OSC", "-o", "@/o.wav", "--png", "@/o.png", "--png-scale", "log"}},
        ErrorCase{"png_scale_without_png", 2, "--png-scale requires --png", {"OSC", "-o", "@/o.wav", "--png-scale", "db"}},
        ErrorCase{"png_is_a_folder", 1, "cannot write",
                  {"OSC", "--seconds", "0.05", "-o", "@/o.wav", "--png", "@/taken"}}),
    [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------ committed files

// Files that once crashed zqhost or made it misbehave, as they were found:
// MIDI files the former reader asserted on or read past, and WAV headers
// whose sample rate no render may run at.
struct RegressionCase {
    const char *label;
    std::string file;
    // The first entry must be the option that takes the file, since the test also picks the plugin
    // by it.
    std::vector<std::string> args;  // after "render LIB"; the file goes after its option
    int exit_code;
    std::string message;  // in stderr ("" for none); FILE is replaced by the file's path
};

void PrintTo(const RegressionCase &c, std::ostream *os) { *os << c.label; }

class RenderRegressions : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(RenderRegressions, ExitStatusAndMessage) {
    // Builds the command around the case: render, the library, the option, then the file inserted
    // at index 3, then the remaining arguments. {"--input", "--seconds", "0.2"} becomes render LIB
    // --input FILE --seconds 0.2 -o o.wav. The list must not be empty, because its first entry is
    // read to choose between the two plugins.
    const RegressionCase &c = GetParam();
    Scratch dir;
    std::vector<std::string> args{"render", c.args[0] == "--input" ? tpl : osc};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.begin() + 3, c.file);
    args.insert(args.end(), {"-o", dir.file("o.wav")});
    const RunResult r = zqhost(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::string message = c.message;
    // Replaces the first FILE only, so a message can mention the path once.
    if (const auto at = message.find("FILE"); at != std::string::npos) message.replace(at, 4, c.file);
    // An empty message is a demand of its own: stderr must then be empty, not merely unchecked.
    if (message.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // The input lies outside the scratch folder, so after success only the WAV may be there and
    // after an error nothing at all.
    EXPECT_EQ(dir.listing(), c.exit_code == 0 ? std::vector<std::string>{"o.wav"} : std::vector<std::string>{});
}

const std::string midi_dir = MIDI_REGRESSIONS_DIR, wav_dir = RENDER_REGRESSIONS_DIR;

// The byte positions follow from the MIDI file layout. The header chunk is 14 bytes long and its
// last two, at byte 12, hold the ticks per quarter note. The first track's 8-byte chunk header
// follows, so its data starts at byte 22. Damage that leaves the events readable gives exit status
// 0, with a warning for the missing end-of-track event and none for the F7 escape.
INSTANTIATE_TEST_SUITE_P(
    Files, RenderRegressions,
    ::testing::Values(
        RegressionCase{"midi_without_end_of_track", midi_dir + "/no_end_of_track.mid", {"--midi"}, 0,
                       "warning: FILE: track 1 has no end-of-track event; it ends after its last event"},
        RegressionCase{"midi_f7_escape", midi_dir + "/f7_escape.mid", {"--midi"}, 0, ""},
        RegressionCase{"midi_track_longer_than_file", midi_dir + "/track_longer_than_file.mid", {"--midi"}, 3,
                       "error: cannot read MIDI file FILE: byte 22: track claims 300 bytes, file has 2 left"},
        RegressionCase{"midi_division_0", midi_dir + "/division_0.mid", {"--midi"}, 3,
                       "error: cannot read MIDI file FILE: byte 12: 0 ticks per quarter note"},
        RegressionCase{"wav_at_1hz", wav_dir + "/rate_1hz.wav", {"--input", "--seconds", "0.2"}, 3,
                       "error: --input FILE is at 1 Hz; zqhost renders at 1000 to 768000 Hz"},
        RegressionCase{"wav_at_655360000hz", wav_dir + "/rate_655360000hz.wav", {"--input", "--seconds", "0.2"}, 3,
                       "error: --input FILE is at 655360000 Hz"},
        RegressionCase{"wav_at_2147483647hz", wav_dir + "/rate_2147483647hz.wav", {"--input"}, 3,
                       "error: --input FILE is at 2147483647 Hz"}),
    [](const auto &info) { return std::string(info.param.label); });

// Help that was asked for counts as success and goes to stdout, not stderr. Only the presence of
// each string is checked, so wording and order are free to change.
TEST(RenderHelp, ShowsOptionsAndExamples) {
    const RunResult r = zqhost({"render", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char *s : {"--midi", "--automate", "--cc", "--input", "--png", "--png-scale", "--release", "Examples:",
                          "zqhost render"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace render_test
