// zqhost render at scale, as a user runs it: the sound streams into the
// file (memory does not grow with the length), threads give the same
// bytes as one thread, the tail after the last note, and the level
// options.
#include "render_support.h"

#include <cstring>

namespace render_test {
namespace {

const std::string osc = TORVU_OSC_VOICE_1B_PATH;
const std::string tpl = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH;

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Chords of 16 notes every half second (96 ticks at 1/192 s).
void write_chords(const std::string &path, int chords) {
    MidiBuilder m;
    for (int c = 0; c < chords; ++c) {
        for (int k = 0; k < 16; ++k) m.event(uint32_t(c * 96), {0x90, uint8_t(36 + 3 * k + c % 3), uint8_t(60 + k)});
        for (int k = 0; k < 16; ++k) m.event(uint32_t(c * 96 + 90), {0x80, uint8_t(36 + 3 * k + c % 3), 0});
    }
    m.write(path);
}

// A mono float WAV of `frames` frames written a second at a time, so that
// this process stays small (a child's peak memory, as the system reports
// it, is never below the peak of the process that started it).
void write_long_input(const std::string &path, int64_t frames, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> chunk(size_t(rate), 0.125f);
    for (int64_t done = 0; done < frames; done += rate)
        ASSERT_EQ(sf_writef_float(f, chunk.data(), std::min<int64_t>(rate, frames - done)),
                  std::min<int64_t>(rate, frames - done));
    sf_close(f);
}

int64_t frames_in(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return info.frames;
}

TEST(RenderStreaming, MemoryStaysFlatHoweverLongTheRender) {
    Scratch dir;
    const auto run = [&](int seconds) {
        // An input as long as the render: it is read as the render goes too.
        write_long_input(dir.file("in.wav"), int64_t(seconds) * 8000, 8000);
        const RunResult r = zqhost({"render", tpl, "--input", dir.file("in.wav"), "--seconds",
                                    std::to_string(seconds), "--release", "0", "-o", dir.file("o.wav")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(frames_in(dir.file("o.wav")), int64_t(seconds) * 8000);
        return r.max_rss_kb;
    };
#if defined(_WIN32)
    GTEST_SKIP() << "the peak memory of a child is measured on POSIX only (getrusage)";
#endif
    const long short_kb = run(10);
    const long long_kb = run(400);
    ASSERT_GT(short_kb, 0) << "no memory figure from the system";
    // 390 s more of stereo floats are 25 MB, and of the input 12 MB.
    // AddressSanitizer holds freed blocks back in its quarantine for a
    // while, which with clang's runtime comes to 2 to 3 MB more here.
#if defined(__SANITIZE_ADDRESS__)
    const long allowed_kb = 4 * 1024;
#else
    const long allowed_kb = 2 * 1024;
#endif
    EXPECT_LT(long_kb - short_kb, allowed_kb) << short_kb << " kB for 10 s, " << long_kb << " kB for 400 s";
}

// The voices of a block run on several threads and are summed in record
// order: the same bytes for every thread count.
TEST(RenderThreads, EveryThreadCountWritesTheSameBytes) {
    Scratch dir;
    write_chords(dir.file("chords.mid"), 3);
    std::string first;
    for (const char *threads : {"1", "2", "3", "8"}) {
        const std::string out = dir.file(std::string("t") + threads + ".wav");
        const RunResult r = zqhost({"render", osc, "--midi", dir.file("chords.mid"), "--voices", "16",
                                    "--param", "fm=0.3", "--rate", "24000", "--threads", threads, "-o", out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string bytes = read_file(out);
        ASSERT_GT(bytes.size(), 24000u * 8) << threads;
        if (first.empty()) first = bytes;
        else EXPECT_TRUE(bytes == first) << "--threads " << threads << " differs from --threads 1";
    }
    const Audio a = read_audio(dir.file("t1.wav"));
    EXPECT_GT(peak(a.samples), 1e-3);
}

// ------------------------------------------------------------------ tail

struct TailCase {
    const char *label;
    std::vector<std::string> args;
    int64_t frames;  // at 48 kHz
};

void PrintTo(const TailCase &c, std::ostream *os) { *os << c.label; }

class RenderTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(RenderTail, LengthAfterTheLastNote) {
    const TailCase &c = GetParam();
    Scratch dir;
    // A MIDI file whose track ends 1 s after its only note (0.5 s long).
    MidiBuilder().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).event(288, {0xFF, 0x01, 0x01, 'x'})
        .write(dir.file("late_end.mid"));
    std::vector<std::string> args{"render", tpl, "-o", dir.file("o.wav")};
    for (const auto &x : c.args) args.push_back(x == "@mid" ? dir.file("late_end.mid") : x);
    const RunResult r = zqhost(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(dir.file("o.wav"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.frames, c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTail,
    ::testing::Values(
        // By default the render ends when the release fade is done.
        TailCase{"default_release", {"--seconds", "0.2", "--release", "10"}, 9600 + 480},
        // A fixed tail, longer or shorter than the fade.
        TailCase{"fixed_longer", {"--seconds", "0.2", "--release", "10", "--tail", "0.5"}, 9600 + 24000},
        TailCase{"fixed_shorter", {"--seconds", "0.2", "--release", "1000", "--tail", "0.01"}, 9600 + 480},
        // A fade longer than the cap is cut 5 s after the note's end.
        TailCase{"capped", {"--seconds", "0.2", "--release", "8000"}, 9600 + 5 * 48000},
        // A silent voice (amp 0, no input) ends 100 ms after its note even
        // though its fade would last 3 s.
        TailCase{"quiet", {"--seconds", "0.2", "--release", "3000", "--param", "amp=0", "--block", "100"},
                 9600 + 4800},
        // A MIDI render lasts to the end of its track.
        TailCase{"midi_end_of_track", {"--midi", "@mid", "--release", "10"}, 48000 + 24000}),
    [](const auto &info) { return std::string(info.param.label); });

// ----------------------------------------------------------------- level

TEST(RenderLevel, GainScalesEverySample) {
    Scratch dir;
    const std::vector<std::string> base{"render", tpl, "--seconds", "0.3", "--param", "amp=0.3"};
    ASSERT_EQ(zqhost(cat(base, {"-o", dir.file("ref.wav")})).exit_code, 0);
    const RunResult r = zqhost(cat(base, {"--gain", "-6", "-o", dir.file("g.wav")}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio ref = read_audio(dir.file("ref.wav")), g = read_audio(dir.file("g.wav"));
    ASSERT_EQ(ref.samples.size(), g.samples.size());
    const float k = float(std::pow(10.0, -6.0 / 20.0));
    for (size_t i = 0; i < ref.samples.size(); ++i) ASSERT_EQ(g.samples[i], ref.samples[i] * k) << i;
    EXPECT_GT(peak(g.samples), 0.01);
}

struct NormalizeCase {
    const char *label;
    const char *file;
    std::vector<std::string> args;
    double peak_db;
    double tolerance_db;
};

void PrintTo(const NormalizeCase &c, std::ostream *os) { *os << c.label; }

class RenderNormalize : public ::testing::TestWithParam<NormalizeCase> {};

// The peak lands on the level asked for, in every format, whatever the
// level the plugin gives (the oscillator here is far below full scale).
TEST_P(RenderNormalize, PeakLandsOnTheLevel) {
    const NormalizeCase &c = GetParam();
    Scratch dir;
    const std::string out = dir.file(c.file);
    const RunResult r = zqhost(cat({"render", osc, "--note", "45", "--seconds", "0.5", "--param", "fm=0.1",
                                    "-o", out},
                                   c.args));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(out);
    ASSERT_TRUE(a.ok);
    EXPECT_NEAR(20 * std::log10(peak(a.samples)), c.peak_db, c.tolerance_db);
    EXPECT_NE(r.out.find("normalized by"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("clips"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), std::vector<std::string>{c.file}) << "the spool is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderNormalize,
    ::testing::Values(NormalizeCase{"f32_minus1", "n.wav", {"--normalize", "-1"}, -1.0, 1e-4},
                      NormalizeCase{"s16_minus3", "n.wav", {"--normalize", "-3", "--format", "s16"}, -3.0, 1e-3},
                      NormalizeCase{"flac_full_scale", "n.flac", {"--normalize", "0", "--format", "s24"}, 0.0,
                                    1e-4}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(RenderLevel, GainIntoIntegersClipsWithAWarningAndSilenceIsNotNormalized) {
    Scratch dir;
    RunResult r = zqhost({"render", tpl, "--seconds", "0.2", "--gain", "20", "--format", "s16", "-o",
                          dir.file("loud.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("clips"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("(clipped)"), std::string::npos) << r.out;
    EXPECT_EQ(peak(read_audio(dir.file("loud.wav")).samples), 1.0);

    r = zqhost({"render", tpl, "--seconds", "0.2", "--param", "amp=0", "--normalize", "-1", "-o",
                dir.file("silent.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("--normalize left it as it is"), std::string::npos) << r.err;
    EXPECT_EQ(peak(read_audio(dir.file("silent.wav")).samples), 0.0);

    // Both at once is a usage error, and nothing is written.
    r = zqhost({"render", tpl, "--gain", "3", "--normalize", "-1", "-o", dir.file("both.wav")});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("both.wav")));
}

}  // namespace
}  // namespace render_test
