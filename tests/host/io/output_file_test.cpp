// Output files and the audio writer: files appear whole or not at all,
// devices, FIFOs and links are written where they point (or, for outputs
// kept inside a folder, refused), temporary files go on signals, and the
// same samples give the same bytes.
#include "render_support.h"

#include <io/audio_io.h>
#include <files/output_file.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace render_test {
namespace {

using torvu::host::AudioWriter;
using torvu::host::Container;
using torvu::host::OutputFile;
using torvu::host::OutputFileError;
using torvu::host::OutputPolicy;
using torvu::host::SampleFormat;

// A test signal with both signs, a zero of each sign, and values beyond full scale.
std::vector<float> test_signal(size_t frames, float gain = 0.5f) {
    std::vector<float> x(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        x[2 * i] = gain * float(std::sin(0.01 * double(i)));
        x[2 * i + 1] = gain * float(std::cos(0.013 * double(i)));
    }
    x[0] = -0.0f;
    x[1] = 0.0f;
    return x;
}

std::string write_in_blocks(const std::string &path, const std::vector<float> &x, size_t block,
                            SampleFormat f, Container c) {
    AudioWriter w(path, 48000, f, c);
    for (size_t at = 0; at < x.size() / 2; at += block) w.write(x.data() + 2 * at, std::min(block, x.size() / 2 - at));
    w.finish();
    return read_file(path);
}

std::vector<std::string> hidden_partials(const Scratch &dir) {
    std::vector<std::string> out;
    for (const auto &n : dir.listing())
        if (n.find(".zqhost-partial-") != std::string::npos) out.push_back(n);
    return out;
}

// ---------------------------------------------------------- the writer

struct WriterCase {
    const char *label;
    const char *file;
    SampleFormat format;
    Container container;
};
void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.label; }

class AudioWriterFormats : public ::testing::TestWithParam<WriterCase> {};

// Block by block or in one go, today or again: the same bytes.
TEST_P(AudioWriterFormats, BlocksAndRepeatsGiveTheSameBytes) {
    const WriterCase &c = GetParam();
    Scratch dir;
    const std::vector<float> x = test_signal(5000);
    const std::string one = write_in_blocks(dir.file(std::string("one") + c.file), x, 5000, c.format, c.container);
    const std::string blocks = write_in_blocks(dir.file(std::string("b") + c.file), x, 77, c.format, c.container);
    sleep(1);  // a time stamp in the file would now differ
    const std::string again = write_in_blocks(dir.file(std::string("again") + c.file), x, 77, c.format, c.container);
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(one == blocks);
    EXPECT_TRUE(one == again);
    EXPECT_EQ(one.find("PEAK"), std::string::npos);
    const Audio a = read_audio(dir.file(std::string("one") + c.file));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.frames, 5000);
    EXPECT_EQ(a.info.channels, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioWriterFormats,
    ::testing::Values(WriterCase{"wav_f32", ".wav", SampleFormat::f32, Container::wav},
                      WriterCase{"wav_s24", ".wav", SampleFormat::s24, Container::wav},
                      WriterCase{"wav_s16", ".wav", SampleFormat::s16, Container::wav},
                      WriterCase{"flac_s24", ".flac", SampleFormat::s24, Container::flac}),
    [](const auto &info) { return std::string(info.param.label); });

// The writer gathers blocks before it hands them to libsndfile, and hands
// a large block of float samples over as it is. Any run of block sizes,
// across and on the gathering's edges, small after large and large after
// small, gives the bytes and the levels of one write of the whole.
TEST(AudioWriter, AnyRunOfBlockSizesGivesTheBytesOfOneWrite) {
    const std::vector<std::vector<size_t>> runs = {
        {1}, {256}, {8191}, {8192}, {8193}, {8192, 1}, {1, 8192}, {3, 20000, 5}, {30000}, {4095, 4096, 4097}};
    const WriterCase formats[] = {{"wav_f32", ".wav", SampleFormat::f32, Container::wav},
                                  {"wav_s24", ".wav", SampleFormat::s24, Container::wav},
                                  {"wav_s16", ".wav", SampleFormat::s16, Container::wav},
                                  {"flac_s24", ".flac", SampleFormat::s24, Container::flac}};
    const size_t frames = 41000;
    std::vector<float> x = test_signal(frames, 1.3f);  // beyond full scale: PCM clips
    x[2 * 9000] = std::numeric_limits<float>::quiet_NaN();
    for (const auto &f : formats) {
        SCOPED_TRACE(f.label);
        Scratch dir;
        const std::string whole_path = dir.file(std::string("whole") + f.file);
        AudioWriter whole(whole_path, 48000, f.format, f.container);
        whole.write(x);
        whole.finish();
        const std::string want = read_file(whole_path);
        ASSERT_FALSE(want.empty());
        for (size_t r = 0; r < runs.size(); ++r) {
            SCOPED_TRACE("run " + std::to_string(r));
            const std::string path = dir.file("run" + std::to_string(r) + f.file);
            AudioWriter w(path, 48000, f.format, f.container);
            for (size_t at = 0, k = 0; at < frames; ++k) {
                const size_t n = std::min(runs[r][k % runs[r].size()], frames - at);
                w.write(x.data() + 2 * at, n);
                at += n;
            }
            EXPECT_EQ(w.frames(), int64_t(frames));
            w.finish();
            EXPECT_TRUE(read_file(path) == want);
            EXPECT_EQ(w.written().peak, whole.written().peak);
            EXPECT_EQ(w.written().rms, whole.written().rms);
            EXPECT_EQ(w.written().nan, whole.written().nan);
            EXPECT_EQ(w.signal().rms, whole.signal().rms);
            EXPECT_EQ(w.clipped(), whole.clipped());
            EXPECT_EQ(w.nan_zeroed(), whole.nan_zeroed());
        }
    }
}

TEST(AudioWriter, FloatWavHasTheExtensibleFormatChunkAndKeepsTheSignOfZero) {
    Scratch dir;
    const std::vector<float> x = test_signal(64);
    const std::string bytes = write_in_blocks(dir.file("a.wav"), x, 64, SampleFormat::f32, Container::wav);
    // fmt chunk: format tag 0xFFFE, then the float sub-format GUID's first bytes.
    const auto fmt = bytes.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    EXPECT_EQ(uint8_t(bytes[fmt + 8]), 0xFE);
    EXPECT_EQ(uint8_t(bytes[fmt + 9]), 0xFF);
    EXPECT_EQ(uint8_t(bytes[fmt + 8 + 24]), 0x03);  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    const Audio a = read_audio(dir.file("a.wav"));
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(std::signbit(a.samples[0]));
    EXPECT_FALSE(std::signbit(a.samples[1]));
    EXPECT_EQ(a.samples, x);
}

struct LevelCase {
    const char *label;
    SampleFormat format;
    float value;                 // every sample
    float read_back;             // what the file holds
    double written_peak;
    int64_t clipped, nan_zeroed;
};
void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.label; }

class AudioWriterLevels : public ::testing::TestWithParam<LevelCase> {};

// PCM clips at full scale and writes NaN as 0; float keeps what it gets;
// the writer reports the peak of what the file holds.
TEST_P(AudioWriterLevels, ClipNanAndWrittenPeak) {
    const LevelCase &c = GetParam();
    Scratch dir;
    AudioWriter w(dir.file("a.wav"), 48000, c.format, Container::wav);
    std::vector<float> x(200, c.value);
    x[7] = 0.25f;
    w.write(x);
    w.finish();
    EXPECT_DOUBLE_EQ(w.written_peak(), c.written_peak);
    EXPECT_EQ(w.clipped(), c.clipped);
    EXPECT_EQ(w.nan_zeroed(), c.nan_zeroed);
    EXPECT_EQ(w.frames(), 100);
    const Audio a = read_audio(dir.file("a.wav"));
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.samples.size(), x.size());
    if (std::isnan(c.read_back)) EXPECT_TRUE(std::isnan(a.samples[0]));
    else EXPECT_NEAR(a.samples[0], c.read_back, 1e-4);
    EXPECT_NEAR(a.samples[7], 0.25f, 1e-4);
}

const float nan_f = std::numeric_limits<float>::quiet_NaN();
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioWriterLevels,
    // 16-bit PCM's largest sample is 32767 / 32768: what the file holds.
    ::testing::Values(LevelCase{"s16_over", SampleFormat::s16, 2.0f, 1.0f, 32767.0 / 32768.0, 199, 0},
                      LevelCase{"s24_under", SampleFormat::s24, -3.0f, -1.0f, 1.0, 199, 0},
                      LevelCase{"s16_nan", SampleFormat::s16, nan_f, 0.0f, 0.25, 0, 199},
                      LevelCase{"s24_in_range", SampleFormat::s24, -0.5f, -0.5f, 0.5, 0, 0},
                      LevelCase{"f32_over", SampleFormat::f32, 2.0f, 2.0f, 2.0, 0, 0},
                      LevelCase{"f32_nan", SampleFormat::f32, nan_f, nan_f, 0.25, 0, 0}),
    [](const auto &info) { return std::string(info.param.label); });

// What written() measures is what libsndfile reads back from the file, in
// every container and format: PCM as its integers / 2^15 or 2^23, over
// full scale clipped, NaN as 0; float as given. The signal keeps its own.
TEST(AudioWriterLevels, WrittenIsWhatTheFileHolds) {
    struct Case {
        const char *label;
        const char *file;
        SampleFormat format;
        Container container;
        int bits;  // 0: float
    };
    const Case cases[] = {
        {"wav_s16", "a.wav", SampleFormat::s16, Container::wav, 16},
        {"wav_s24", "a.wav", SampleFormat::s24, Container::wav, 24},
        {"flac_s16", "a.flac", SampleFormat::s16, Container::flac, 16},
        {"flac_s24", "a.flac", SampleFormat::s24, Container::flac, 24},
        {"wav_f32", "a.wav", SampleFormat::f32, Container::wav, 0},
    };
    // Values between the steps, ties, the edges, beyond full scale, NaN.
    std::vector<float> x;
    for (int i = 0; i < 2000; ++i) x.push_back(1.7f * std::sin(0.013f * float(i)) * std::cos(0.0021f * float(i)));
    for (float v : {1.0f, -1.0f, 0.99999994f, -0.99999994f, 0.5f / 32768.0f, -1.5f / 32768.0f, 0.5f / 8388608.0f,
                    3e-9f, -3e-9f, 0.3f, -0.3f, std::numeric_limits<float>::quiet_NaN(), 4.0f, -4.0f})
        x.push_back(v);
    if (x.size() % 2) x.push_back(0.0f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Scratch dir;
        AudioWriter w(dir.file(c.file), 48000, c.format, c.container);
        w.write(x);
        w.finish();
        SF_INFO info{};
        SNDFILE *f = sf_open(dir.file(c.file).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<double> back(x.size());
        if (c.bits) {
            std::vector<int> ints(x.size());
            ASSERT_EQ(sf_read_int(f, ints.data(), sf_count_t(ints.size())), sf_count_t(ints.size()));
            for (size_t i = 0; i < x.size(); ++i) back[i] = double(ints[i]) / 2147483648.0;
        } else {
            std::vector<float> floats(x.size());
            ASSERT_EQ(sf_read_float(f, floats.data(), sf_count_t(floats.size())), sf_count_t(floats.size()));
            for (size_t i = 0; i < x.size(); ++i) back[i] = floats[i];
        }
        sf_close(f);
        double peak = 0, sum = 0;
        int64_t finite = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            if (!std::isfinite(back[i])) continue;
            if (c.bits) {
                // The nearest step, within range.
                const double step = std::ldexp(1.0, 1 - c.bits);
                const double want = std::isnan(x[i]) ? 0.0 : std::clamp(std::nearbyint(double(x[i]) / step) * step,
                                                                        -1.0, 1.0 - step);
                EXPECT_EQ(back[i], want) << "sample " << i << " = " << x[i];
            }
            peak = std::max(peak, std::fabs(back[i]));
            sum += back[i] * back[i];
            ++finite;
        }
        const torvu::host::AudioStats got = w.written();
        EXPECT_EQ(got.peak, peak);
        EXPECT_NEAR(got.rms, std::sqrt(sum / double(finite)), 1e-12);
        EXPECT_EQ(got.finite, finite);
        EXPECT_EQ(w.written_peak(), peak);
        EXPECT_EQ(w.signal().peak, 4.0) << "the signal's own peak";
        EXPECT_EQ(w.signal().nan, 1);
        EXPECT_EQ(w.signal().non_finite, 1);
        if (c.bits) EXPECT_EQ(got.non_finite, 0) << "NaN is written as 0";
        else EXPECT_EQ(got.nan, 1) << "float keeps NaN";
    }
}

// WAV's 32-bit sizes: the writer stops before the header would wrap (a
// 4.4 GB float WAV from libsndfile reads back as 13.6 M of its 550 M
// frames), and other containers have no such limit.
TEST(AudioWriter, WavSizeLimit) {
    struct Case {
        Container c;
        SampleFormat f;
        int channels;
        int64_t frames;
    };
    const int64_t data = (int64_t(1) << 32) - 1 - 4096;
    for (const Case &k : {Case{Container::wav, SampleFormat::f32, 2, data / 8},
                          Case{Container::wav, SampleFormat::s16, 2, data / 4},
                          Case{Container::wav, SampleFormat::s24, 1, data / 3},
                          Case{Container::flac, SampleFormat::s24, 2, -1},
                          Case{Container::ogg, SampleFormat::s16, 2, -1}})
        EXPECT_EQ(torvu::host::max_frames(k.c, k.f, k.channels), k.frames) << torvu::host::container_name(k.c);
    // 536,870,399 frames: 3.1 hours of stereo float at 48 kHz.
    EXPECT_GT(torvu::host::max_frames(Container::wav, SampleFormat::f32, 2), int64_t(48000) * 3 * 3600);
}

TEST(AudioWriter, WritingPastTheLimitFailsAndLeavesNothing) {
    Scratch dir;
    const std::string path = dir.file("a.wav");
    std::ofstream(path) << "the user's file";
    AudioWriter w(path, 48000, SampleFormat::f32, Container::wav, 2, 100);
    const std::vector<float> x = test_signal(60);
    w.write(x);
    try {
        w.write(x);
        ADD_FAILURE() << "no error past the limit";
    } catch (const OutputFileError &e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("at most 100 frames"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(path), "the user's file");
    EXPECT_TRUE(hidden_partials(dir).empty());
    // Up to the limit exactly is fine.
    AudioWriter full(dir.file("b.wav"), 48000, SampleFormat::f32, Container::wav, 2, 120);
    full.write(x);
    full.write(x);
    full.finish();
    EXPECT_EQ(read_audio(dir.file("b.wav")).samples.size(), 240u);
}

// ------------------------------------------------------- where files go

TEST(OutputFile, AppearsOnlyAtFinishAndIsRemovedWhenAbandoned) {
    Scratch dir;
    {
        AudioWriter w(dir.file("a.wav"), 48000, SampleFormat::f32, Container::wav);
        w.write(test_signal(100));
        EXPECT_FALSE(fs::exists(dir.file("a.wav")));
        const auto partial = hidden_partials(dir);
        ASSERT_EQ(partial.size(), 1u);
        EXPECT_EQ(partial[0].rfind(".a.wav.zqhost-partial-" + std::to_string(getpid()) + "-", 0), 0u) << partial[0];
    }
    EXPECT_TRUE(dir.listing().empty());
    std::ofstream(dir.file("a.wav")) << "the user's file";
    {
        AudioWriter w(dir.file("a.wav"), 48000, SampleFormat::f32, Container::wav);
        w.write(test_signal(100));
        w.abort();
    }
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.wav"});
    EXPECT_EQ(read_file(dir.file("a.wav")), "the user's file");
}

TEST(OutputFile, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    Scratch dir;
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
        const mode_t old = ::umask(mask);
        const std::string p = dir.file("new" + std::to_string(mask));
        OutputFile f(p);
        f.write("x", 1);
        f.finish();
        ::umask(old);
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
    const std::string kept = dir.file("kept");
    std::ofstream(kept) << "old";
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    OutputFile f(kept);
    f.write("new", 3);
    f.finish();
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(kept), "new");

    // The umask is for new files only: a replaced file keeps bits the umask
    // would have taken away.
    const struct {
        mode_t mode, mask;
    } replaced[] = {{0666, 022}, {0664, 077}, {0606, 027}, {0777, 022}, {0600, 0}};
    for (const auto &c : replaced) {
        const std::string p = dir.file("replaced" + std::to_string(c.mode));
        std::ofstream(p) << "old";
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        const mode_t old = ::umask(c.mask);
        OutputFile g(p);
        g.write("new", 3);
        g.finish();
        ::umask(old);
        struct stat rs{};
        ASSERT_EQ(::stat(p.c_str(), &rs), 0);
        EXPECT_EQ(rs.st_mode & 07777, c.mode) << std::oct << c.mode << " under umask " << c.mask;
        EXPECT_EQ(read_file(p), "new");
    }
}

TEST(OutputFile, SymbolicLinkStaysAndItsTargetIsReplacedInItsOwnFolder) {
    Scratch dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory(dir.file("links"));
    std::ofstream(dir.file("real/t.wav")) << "old";
    fs::create_symlink("../real/t.wav", dir.file("links/l.wav"));   // relative
    fs::create_symlink(dir.file("links/l.wav"), dir.file("l2.wav"));  // a chain
    OutputFile f(dir.file("l2.wav"));
    EXPECT_EQ(f.target(), dir.file("links/") + "../real/t.wav");
    // The temporary file is beside the target, so the rename stays in one folder.
    ASSERT_FALSE(f.temp_path().empty());
    EXPECT_EQ(fs::path(f.temp_path()).parent_path(), fs::path(dir.file("links/../real")));
    f.write("new", 3);
    f.finish();
    EXPECT_TRUE(fs::is_symlink(dir.file("links/l.wav")));
    EXPECT_TRUE(fs::is_symlink(dir.file("l2.wav")));
    EXPECT_EQ(read_file(dir.file("real/t.wav")), "new");
    EXPECT_EQ(fs::directory_iterator(dir.file("real"))->path().filename(), "t.wav");

    // A link to a file that does not exist yet creates that file.
    fs::create_symlink("made.wav", dir.file("dangling.wav"));
    OutputFile g(dir.file("dangling.wav"));
    g.write("x", 1);
    g.finish();
    EXPECT_TRUE(fs::is_symlink(dir.file("dangling.wav")));
    EXPECT_EQ(read_file(dir.file("made.wav")), "x");
}

TEST(OutputFile, FifoIsWrittenInPlaceAndStaysAFifo) {
    Scratch dir;
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(fifo); });
    const std::vector<float> x = test_signal(3000);
    {
        AudioWriter w(fifo, 48000, SampleFormat::f32, Container::wav);
        EXPECT_EQ(w.file().kind(), OutputFile::Kind::direct);
        w.write(x);
        w.finish();
    }
    reader.join();
    EXPECT_TRUE(fs::is_fifo(fifo));
    const std::string regular = write_in_blocks(dir.file("r.wav"), x, 3000, SampleFormat::f32, Container::wav);
    EXPECT_TRUE(got == regular) << got.size() << " bytes from the FIFO, " << regular.size() << " in a file";
    EXPECT_TRUE(hidden_partials(dir).empty());
}

TEST(OutputFile, CharacterDeviceIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    Scratch dir;
    struct stat null_st{};
    ASSERT_EQ(::stat("/dev/null", &null_st), 0);
    const std::string dev = dir.file("null");
    ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0666, null_st.st_rdev), 0) << std::strerror(errno);
    {
        AudioWriter w(dev, 48000, SampleFormat::s16, Container::wav);
        EXPECT_EQ(w.file().kind(), OutputFile::Kind::direct);
        w.write(test_signal(1000));
        w.finish();
    }
    struct stat st{};
    ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, null_st.st_rdev);
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"null"});
}

// Everything read from `fd` until every writer has closed it.
std::string read_all(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) got.append(buf, size_t(n));
    return got;
}

// A path that names a descriptor of this process is that descriptor,
// written where it is: a pipe, which has no name to follow, and a file
// opened for appending, which keeps what it holds and is not replaced.
TEST(OutputFile, PathNamingADescriptorIsWrittenWhereItIs) {
    Scratch dir;
    const std::vector<float> x = test_signal(3000);
    const std::string expected = write_in_blocks(dir.file("r.wav"), x, 3000, SampleFormat::f32, Container::wav);
    const auto write_to = [&](const std::string &path) {
        AudioWriter w(path, 48000, SampleFormat::f32, Container::wav);
        EXPECT_EQ(w.file().kind(), OutputFile::Kind::direct);
        EXPECT_EQ(w.file().target(), path);
        w.write(x);
        w.finish();
    };
    for (const std::string &form : std::vector<std::string>{"/dev/fd/", "/proc/self/fd/",
                                                           "/proc/" + std::to_string(::getpid()) + "/fd/",
                                                           "a link to /dev/fd/"}) {
        SCOPED_TRACE(form);
        const auto name = [&](int fd) {
            if (form[0] == '/') return form + std::to_string(fd);
            const std::string link = dir.file("link" + std::to_string(fd) + ".wav");
            fs::remove(link);
            fs::create_symlink("/dev/fd/" + std::to_string(fd), link);
            return link;
        };
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::string piped;
        std::thread reader([&] { piped = read_all(fds[0]); });
        write_to(name(fds[1]));
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        EXPECT_TRUE(piped == expected) << piped.size() << " bytes from the pipe, " << expected.size() << " in a file";

        const std::string log = dir.file("log");
        std::ofstream(log, std::ios::binary) << "text before\n";
        struct stat before{}, after{};
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        write_to(name(fd));
        ::close(fd);
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_TRUE(read_file(log) == "text before\n" + expected) << fs::file_size(log) << " bytes in the file";
    }
    EXPECT_TRUE(hidden_partials(dir).empty());

    // Standard output by name is standard output (in a child, whose
    // standard output is a pipe).
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        OutputFile f("/dev/stdout");
        if (f.kind() != OutputFile::Kind::standard_output || f.target() != "-") ::_exit(2);
        f.write("bytes", 5);
        f.finish();
        ::_exit(0);
    }
    ::close(fds[1]);
    EXPECT_EQ(read_all(fds[0]), "bytes");
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // A descriptor that is not open, or open for reading only.
    const int reading = ::open(dir.file("r.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    const struct {
        std::string path, message;
    } refused[] = {{"/dev/fd/987", "descriptor 987 is not open"},
                   {"/proc/self/fd/" + std::to_string(reading),
                    "descriptor " + std::to_string(reading) + " is open for reading only"}};
    for (const auto &c : refused) {
        try {
            OutputFile f(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const OutputFileError &e) {
            EXPECT_NE(std::string(e.what()).find("cannot write " + c.path + ": " + c.message), std::string::npos)
                << e.what();
        }
    }
    ::close(reading);
    EXPECT_EQ(read_file(dir.file("r.wav")), expected);
}

struct RefusedCase {
    const char *label;
    const char *path;   // '@' is the scratch folder
    const char *message;
    bool unprivileged;  // about permissions, which root does not meet
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.label; }

class OutputRefused : public ::testing::TestWithParam<RefusedCase> {};

// The message the open fails with, or "" when it opens. Cases about
// permissions run as an unprivileged user when the test runs as root.
std::string open_error(const std::string &path, bool unprivileged, const OutputPolicy &policy = {}) {
    const auto attempt = [&]() -> std::string {
        try {
            OutputFile f(path, policy);
            return "";
        } catch (const OutputFileError &e) {
            return e.what();
        }
    };
    if (!unprivileged || ::geteuid() != 0) return attempt();
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const std::string m = attempt();
        const ssize_t n = ::write(fds[1], m.data(), m.size());
        ::_exit(n == ssize_t(m.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string m;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) m.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? m : "the unprivileged child failed";
}

TEST_P(OutputRefused, AtOpenWithTheNameGiven) {
    const RefusedCase &c = GetParam();
    Scratch dir;
    // Others may pass through the folder (for the unprivileged cases).
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(dir.file("folder"));
    fs::create_directory(dir.file("locked"));
    ::chmod(dir.file("locked").c_str(), 0555);
    std::ofstream(dir.file("file")) << "x";
    std::ofstream(dir.file("readonly")) << "keep";
    ::chmod(dir.file("readonly").c_str(), 0444);
    fs::create_symlink("loop2", dir.file("loop1"));
    fs::create_symlink("loop1", dir.file("loop2"));
    const auto before = dir.listing();
    std::string path = c.path;
    path.replace(path.find('@'), 1, dir.path().string());
    const std::string message = open_error(path, c.unprivileged);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(dir.listing(), before);
    EXPECT_TRUE(fs::is_empty(dir.file("locked")));
    ::chmod(dir.file("locked").c_str(), 0755);
    EXPECT_EQ(read_file(dir.file("readonly")), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRefused,
    ::testing::Values(RefusedCase{"missing_folder", "@/none/a.wav", "does not exist", false},
                      RefusedCase{"is_a_folder", "@/folder", "is a folder", false},
                      RefusedCase{"trailing_slash", "@/new/", "names a folder", false},
                      RefusedCase{"parent_is_a_file", "@/file/a.wav", "not a folder", false},
                      RefusedCase{"link_loop", "@/loop1", "symbolic links", false},
                      RefusedCase{"locked_folder", "@/locked/a.wav", "not writable", true},
                      RefusedCase{"read_only_file", "@/readonly", "Permission denied", true}),
    [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------ outputs kept inside a folder

// A scratch folder with the output folder "out" beside "elsewhere", which
// holds a file that nothing written into "out" may touch.
struct Confined {
    Scratch dir;
    Confined() {
        ::chmod(dir.path().c_str(), 0755);  // for the unprivileged cases
        fs::create_directory(dir.file("out"));
        fs::create_directory(dir.file("elsewhere"));
        std::ofstream(dir.file("elsewhere/target.wav")) << "outside";
    }
    OutputPolicy inside() const { return OutputPolicy::inside(dir.file("out")); }
    // Every name under "elsewhere" with its bytes.
    std::vector<std::string> elsewhere() const {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(dir.file("elsewhere")))
            out.push_back(e.path().string() + "=" + (e.is_regular_file() ? read_file(e.path().string()) : "/"));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Temporary files left anywhere below the scratch folder.
    std::vector<std::string> partials() const {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(dir.path()))
            if (e.path().filename().string().find(".zqhost-partial-") != std::string::npos)
                out.push_back(e.path().string());
        return out;
    }
};

struct PolicyCase {
    const char *label;
    void (*setup)(const Scratch &);
    const char *path;         // below the scratch folder
    const char *refused;      // what OutputPolicy::inside("out") says; "" when it writes the path
    const char *followed_to;  // where the default policy writes instead; nullptr: not tried here
    bool needs_root = false;     // makes a device node
    bool unprivileged = false;   // about permissions, which root does not meet
};
void PrintTo(const PolicyCase &c, std::ostream *os) { *os << c.label; }

class OutputInsideAFolder : public ::testing::TestWithParam<PolicyCase> {};

// Kept inside its folder, an output refuses what would lead elsewhere; the
// default policy follows the same paths to where they point.
TEST_P(OutputInsideAFolder, RefusesWhatTheDefaultFollows) {
    const PolicyCase &c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    {
        Confined k;
        if (c.setup) c.setup(k.dir);
        const auto before = k.elsewhere();
        const std::string path = k.dir.file(c.path);
        const std::string message = open_error(path, c.unprivileged, k.inside());
        if (*c.refused) {
            EXPECT_NE(message.find(c.refused), std::string::npos) << message;
            EXPECT_NE(message.find(path), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, "");
            OutputFile f(path, k.inside());
            EXPECT_EQ(f.target(), path);
            f.write("new", 3);
            f.finish();
            EXPECT_EQ(read_file(path), "new");
        }
        EXPECT_EQ(k.elsewhere(), before);
        EXPECT_TRUE(k.partials().empty());
    }
    if (!c.followed_to) return;
    Confined k;
    if (c.setup) c.setup(k.dir);
    OutputFile f(k.dir.file(c.path));
    f.write("new", 3);
    f.finish();
    EXPECT_EQ(read_file(k.dir.file(c.followed_to)), "new");
    EXPECT_TRUE(k.partials().empty());
}

void make_sub(const Scratch &d) { fs::create_directory(d.file("out/sub")); }
void old_file(const Scratch &d) { std::ofstream(d.file("out/a.wav")) << "old"; }
void read_only_file(const Scratch &d) {
    std::ofstream(d.file("out/a.wav")) << "keep";
    ::chmod(d.file("out/a.wav").c_str(), 0444);
}
void link_at_name(const Scratch &d) { fs::create_symlink("../elsewhere/target.wav", d.file("out/a.wav")); }
void dangling_link_at_name(const Scratch &d) { fs::create_symlink("../elsewhere/new.wav", d.file("out/a.wav")); }
void linked_folder(const Scratch &d) { fs::create_directory_symlink("../elsewhere", d.file("out/sub")); }
void other_folder(const Scratch &d) { fs::create_directory(d.file("out2")); }
void fifo_at_name(const Scratch &d) { ::mkfifo(d.file("out/a.wav").c_str(), 0600); }
void folder_at_name(const Scratch &d) { fs::create_directory(d.file("out/a.wav")); }
void device_at_name(const Scratch &d) {
    struct stat null_st{};
    if (::stat("/dev/null", &null_st) == 0) ::mknod(d.file("out/a.wav").c_str(), S_IFCHR | 0666, null_st.st_rdev);
}

const char *const not_regular = "exists and is not a regular file";
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputInsideAFolder,
    ::testing::Values(
        PolicyCase{"new_file", nullptr, "out/a.wav", "", "out/a.wav"},
        PolicyCase{"regular_file", old_file, "out/a.wav", "", "out/a.wav"},
        PolicyCase{"in_a_subfolder", make_sub, "out/sub/a.wav", "", "out/sub/a.wav"},
        PolicyCase{"read_only_file", read_only_file, "out/a.wav", "Permission denied", nullptr, false, true},
        PolicyCase{"link_at_the_name", link_at_name, "out/a.wav", "(a symbolic link)", "elsewhere/target.wav"},
        PolicyCase{"dangling_link", dangling_link_at_name, "out/a.wav", "(a symbolic link)", "elsewhere/new.wav"},
        PolicyCase{"folder_is_a_link", linked_folder, "out/sub/a.wav", "out/sub/ is not a folder", "elsewhere/a.wav"},
        PolicyCase{"dot_dot", nullptr, "out/../elsewhere/a.wav", "is not inside the folder", "elsewhere/a.wav"},
        PolicyCase{"empty_part", nullptr, "out//a.wav", "is not inside the folder", "out/a.wav"},
        PolicyCase{"trailing_slash", make_sub, "out/sub/", "is not inside the folder", nullptr},
        PolicyCase{"the_folder_itself", nullptr, "out", "is not inside the folder", nullptr},
        PolicyCase{"same_prefix", other_folder, "out2/a.wav", "is not inside the folder", "out2/a.wav"},
        PolicyCase{"other_folder", nullptr, "elsewhere/a.wav", "is not inside the folder", "elsewhere/a.wav"},
        // The default policy would wait for a reader of the FIFO or write
        // into the device (both shown above) and refuses a folder.
        PolicyCase{"fifo_at_the_name", fifo_at_name, "out/a.wav", not_regular, nullptr},
        PolicyCase{"folder_at_the_name", folder_at_name, "out/a.wav", not_regular, nullptr},
        PolicyCase{"device_at_the_name", device_at_name, "out/a.wav", not_regular, nullptr, true}),
    [](const auto &info) { return std::string(info.param.label); });

// What is decided when the file is opened holds until it is renamed into
// place: a folder swapped for a link while the file is written, or a link
// put at the name, leads nothing outside the folder.
TEST(OutputInsideAFolder, LinksSwappedInAfterOpeningLeadNowhere) {
    Confined k;
    fs::create_directory(k.dir.file("out/sub"));
    const auto before = k.elsewhere();
    OutputFile f(k.dir.file("out/sub/a.wav"), k.inside());
    f.write("new", 3);
    fs::rename(k.dir.file("out/sub"), k.dir.file("out/opened"));
    fs::create_directory_symlink("../elsewhere", k.dir.file("out/sub"));
    f.finish();
    EXPECT_EQ(read_file(k.dir.file("out/opened/a.wav")), "new");
    EXPECT_EQ(k.elsewhere(), before);
    // Taken back from the folder it was put in, too.
    f.withdraw();
    EXPECT_FALSE(fs::exists(k.dir.file("out/opened/a.wav")));
    EXPECT_EQ(k.elsewhere(), before);

    OutputFile g(k.dir.file("out/b.wav"), k.inside());
    g.write("new", 3);
    fs::create_symlink("../elsewhere/target.wav", k.dir.file("out/b.wav"));
    g.finish();
    EXPECT_FALSE(fs::is_symlink(k.dir.file("out/b.wav")));
    EXPECT_EQ(read_file(k.dir.file("out/b.wav")), "new");
    EXPECT_EQ(k.elsewhere(), before);
    EXPECT_TRUE(k.partials().empty());
}

// ------------------------------------------- interrupted and stale runs

// "Interrupt", "Broken_pipe": a signal's name as a test's.
std::string signal_name(int sig) {
    std::string n = strsignal(sig);
    for (auto &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// No core file for SIGQUIT from a child of the tests.
void no_core_file() {
    const struct rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

class OutputSignals : public ::testing::TestWithParam<int> {};

TEST_P(OutputSignals, RemoveTheTemporaryFileAndEndTheProcess) {
    Scratch dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        no_core_file();
        AudioWriter w(dir.file("a.wav"), 48000, SampleFormat::f32, Container::wav);
        w.write(test_signal(100));
        OutputFile png(dir.file("a.png"));
        ::raise(GetParam());
        ::_exit(0);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_TRUE(dir.listing().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, OutputSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE),
                         [](const auto &info) { return signal_name(info.param); });

volatile sig_atomic_t signal_seen = 0;
extern "C" void note_signal(int) { signal_seen = 1; }

// A signal the caller set to be ignored (nohup), or caught with a handler
// of its own, stays so once outputs are open: it neither ends the process
// nor removes the temporary file, and the handler is still the caller's.
// (Each case in a fresh child, which opens its first output after setting
// the signal.)
TEST(OutputSignals, IgnoredOrHandledByTheCallerStaySo) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        for (bool ignore : {true, false}) {
            SCOPED_TRACE(signal_name(sig) + (ignore ? " ignored" : " handled"));
            Scratch dir;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                no_core_file();
                struct sigaction sa{};
                sa.sa_handler = ignore ? SIG_IGN : note_signal;
                sigemptyset(&sa.sa_mask);
                ::sigaction(sig, &sa, nullptr);
                OutputFile f(dir.file("a.wav"));
                f.write("x", 1);
                ::raise(sig);
                struct sigaction now{};
                ::sigaction(sig, nullptr, &now);
                if (now.sa_handler != sa.sa_handler) ::_exit(2);
                if (!ignore && !signal_seen) ::_exit(3);
                if (::access(f.temp_path().c_str(), F_OK) != 0) ::_exit(4);
                f.finish();
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
                << "2: the caller's handling was replaced, 3: its handler was not called, 4: the file was removed";
            EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.wav"});
        }
    }
}

// A signal at a random moment while several threads open, write, finish
// and abandon outputs: between the handler and the threads still running,
// no temporary file is left, wherever the moment falls (a file made just
// after the handler passed included). At most 150 rounds or about 20 s.
TEST(OutputSignals, ASignalAmongThreadsOpeningOutputsLeavesNoTemporaryFile) {
    std::mt19937 rng(std::random_device{}());
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0, interrupted = 0;
    while (rounds < 150 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ++rounds;
        Scratch dir;
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The handlers are in place before the parent's clock starts.
            { OutputFile first(dir.file("first")); }
            std::vector<std::thread> threads;
            std::atomic<int> started{0};
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&, t] {
                    const std::string path = dir.file("t" + std::to_string(t) + ".wav");
                    ++started;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                        try {
                            OutputFile f(path);
                            f.write("x", 1);
                            if (i % 2) f.finish();
                        } catch (const OutputFileError &) {
                            // The handler took this one's file: the process is ending.
                        }
                    }
                });
            while (started < 4) std::this_thread::yield();
            if (::write(ready[1], "r", 1) != 1) ::_exit(3);
            for (auto &th : threads) th.join();
            ::_exit(0);  // not reached: the parent interrupts well before
        }
        ::close(ready[1]);
        char r = 0;
        const bool began = ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(child, SIGINT);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(began) << "the child did not start its threads";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
        interrupted += WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
        const auto left = hidden_partials(dir);
        EXPECT_TRUE(left.empty()) << "round " << rounds << " left " << left.size() << " temporary files, such as "
                                  << left.front();
        if (!left.empty()) return;
    }
    EXPECT_EQ(interrupted, rounds);
    EXPECT_GE(rounds, 10) << "too few rounds in the time";
}

TEST(OutputFile, StaleTemporaryFilesAreNamedNotRemoved) {
    Scratch dir;
    // No process has this id (ids stay below 2^22), so the run is gone.
    const std::string stale = ".old.wav.zqhost-partial-99999999-abc123";
    // A run that is still alive (our parent) is writing its own.
    const std::string live = ".b.wav.zqhost-partial-" + std::to_string(getppid()) + "-abc123";
    std::ofstream(dir.file(stale)) << "half";
    std::ofstream(dir.file(live)) << "half";
    std::ofstream(dir.file(".plain-hidden")) << "x";
    OutputFile f(dir.file("a.wav"));
    ASSERT_EQ(f.warnings().size(), 1u);
    EXPECT_NE(f.warnings()[0].find(dir.file(stale)), std::string::npos) << f.warnings()[0];
    f.finish();
    EXPECT_TRUE(fs::exists(dir.file(stale)));
    EXPECT_TRUE(fs::exists(dir.file(live)));
}

// A caller that looks through the folder itself (a batch) opens outputs
// without a listing each: no warning, and not one entry of the folder read,
// however many files it holds.
TEST(OutputFile, OpeningWithoutLookingForStaleFilesReadsNoEntry) {
    Scratch dir;
    std::ofstream(dir.file(".old.wav.zqhost-partial-99999999-abc123")) << "half";
    for (int i = 0; i < 300; ++i) std::ofstream(dir.file("other" + std::to_string(i) + ".wav")) << "x";
    OutputPolicy quiet = OutputPolicy::inside(dir.path().string());
    quiet.find_stale = false;
    const uint64_t before = torvu::host::stale_scan_entries();
    for (int i = 0; i < 20; ++i) {
        OutputFile f(dir.file("n" + std::to_string(i) + ".wav"), quiet);
        EXPECT_TRUE(f.warnings().empty());
        f.finish();
    }
    EXPECT_EQ(torvu::host::stale_scan_entries(), before);
    // The default still looks, once per open.
    OutputFile f(dir.file("a.wav"), OutputPolicy::inside(dir.path().string()));
    EXPECT_EQ(f.warnings().size(), 1u);
    EXPECT_GE(torvu::host::stale_scan_entries() - before, 300u);
}

// What a run killed outright left of its own names is removed; a live
// run's file, another name's, a folder or a link of the pattern, and names
// that only look alike are left.
TEST(OutputFile, StaleTemporaryFilesOfGivenNamesAreRemoved) {
    Scratch dir;
    const std::string live = std::to_string(getpid());
    const std::string long_name = std::string(200, 'l') + ".wav";
    struct Entry {
        std::string name;
        bool removed;
    };
    const std::vector<Entry> entries = {
        {".a.wav.zqhost-partial-99999999-abc123", true},
        {".a.wav.zqhost-partial-99999998-zz9zz9", true},
        {".b.wav.zqhost-partial-99999999-abc123", true},
        {"." + long_name.substr(0, 180) + ".zqhost-partial-99999999-abc123", true},
        {".manifest.jsonl.zqhost-partial-99999999-abc123", true},
        {".a.wav.zqhost-partial-" + live + "-abc123", false},     // alive
        {".c.wav.zqhost-partial-99999999-abc123", false},         // not a name of the run
        {".xa.wav.zqhost-partial-99999999-abc123", false},        // another name ending alike
        {".a.wav.zqhost-partial-99999999-abc12", false},          // not the pattern
        {".a.wav.zqhost-partial-99999999-abc1234", false},
        {".a.wav.zqhost-partial--abc123", false},
        {"a.wav.zqhost-partial-99999999-abc123", false},
        {"a.wav", false},
    };
    for (const auto &e : entries) std::ofstream(dir.file(e.name)) << "half";
    ASSERT_EQ(::mkdir(dir.file(".b.wav.zqhost-partial-99999997-folder").c_str(), 0777), 0);
    ASSERT_EQ(::symlink("a.wav", dir.file(".b.wav.zqhost-partial-99999996-linkto").c_str()), 0);
    const size_t removed = torvu::host::remove_stale_partials(
        dir.path().string(), {"a.wav", "b.wav", long_name, "manifest.jsonl"});
    EXPECT_EQ(removed, 5u);
    for (const auto &e : entries) EXPECT_EQ(fs::exists(dir.file(e.name)), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_directory(dir.file(".b.wav.zqhost-partial-99999997-folder")));
    EXPECT_TRUE(fs::is_symlink(dir.file(".b.wav.zqhost-partial-99999996-linkto")));
    EXPECT_EQ(torvu::host::remove_stale_partials(dir.file("absent"), {"a.wav"}), 0u);
}

// --------------------------------------------------------- same files

struct SameCase {
    const char *label;
    std::vector<std::pair<std::string, std::string>> inputs, outputs;
    const char *message;  // "" when nothing clashes
};
void PrintTo(const SameCase &c, std::ostream *os) { *os << c.label; }

class SameFiles : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameFiles, AreFoundByDeviceAndInode) {
    const SameCase &c = GetParam();
    Scratch dir;
    std::ofstream(dir.file("in.wav")) << "x";
    std::ofstream(dir.file("other.wav")) << "x";
    fs::create_hard_link(dir.file("in.wav"), dir.file("hard.wav"));
    fs::create_symlink("in.wav", dir.file("soft.wav"));
    fs::create_directory(dir.file("sub"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const auto fill = [&](std::vector<std::pair<std::string, std::string>> v) {
        for (auto &p : v)
            if (p.second.rfind("@", 0) == 0) p.second = dir.path().string() + p.second.substr(1);
        return v;
    };
    try {
        torvu::host::refuse_same_files(fill(c.inputs), fill(c.outputs));
        EXPECT_STREQ(c.message, "") << "no clash found";
    } catch (const torvu::host::SameFileError &e) {
        EXPECT_STRNE(c.message, "") << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameFiles,
    ::testing::Values(
        SameCase{"same_name", {{"--input", "@/in.wav"}}, {{"-o", "@/in.wav"}}, "is the same file as --input"},
        SameCase{"other_spelling", {{"--midi", "@/in.wav"}}, {{"-o", "@/sub/../in.wav"}}, "--midi"},
        SameCase{"hard_link", {{"--input", "@/in.wav"}}, {{"-o", "@/hard.wav"}}, "same file"},
        SameCase{"symbolic_link", {{"LIB", "@/in.wav"}}, {{"--png", "@/soft.wav"}}, "as LIB"},
        SameCase{"two_new_outputs", {}, {{"-o", "@/new.wav"}, {"--png", "@/./new.wav"}}, "name the same file"},
        SameCase{"two_stdouts", {}, {{"-o", "-"}, {"--png", "-"}}, "name the same file"},
        SameCase{"stdout_by_name", {}, {{"-o", "-"}, {"--png", "/dev/stdout"}}, "name the same file"},
        SameCase{"one_descriptor_twice", {}, {{"-o", "/dev/stderr"}, {"--png", "/proc/self/fd/2"}}, "name the same file"},
        SameCase{"two_descriptors", {}, {{"-o", "/dev/stderr"}, {"--png", "/dev/stdout"}}, ""},
        SameCase{"different_files", {{"--input", "@/in.wav"}}, {{"-o", "@/other.wav"}, {"--png", "@/p.png"}}, ""},
        SameCase{"fifo_twice", {{"--input", "@/fifo"}}, {{"-o", "@/fifo"}, {"--png", "@/fifo"}}, ""},
        SameCase{"missing_input", {{"--input", "@/none.wav"}}, {{"-o", "@/none.wav"}}, ""},
        SameCase{"empty_paths_skipped", {{"--input", ""}}, {{"-o", "@/a.wav"}, {"--png", ""}}, ""}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace render_test
