// zqhost render's output files as a user meets them: standard output,
// FIFOs, devices and links, interrupted renders, the level the summary
// reports, the file type by extension, and input files of every shape.
#include "render_support.h"

#include <common/decibels.h>
#include <common/text_out.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace render_test {
namespace {

const std::string osc = TORVU_OSC_VOICE_1B_PATH;
const std::string tpl = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH;

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A short deterministic render: the template's partials on A3.
std::vector<std::string> tone(const std::string &out) {
    return {"render", tpl, "--note", "57", "--seconds", "0.2", "--param", "amp=0.4", "-o", out};
}

// Starts zqhost with stdout on `out_fd` (or /dev/null) and stderr on /dev/null.
pid_t start_zqhost(const std::vector<std::string> &args, int out_fd = -1) {
    return zqhost_test::start_program(ZQHOST_PATH, args, out_fd);
}

// What zqhost starts with, as a shell or another program would set it up.
struct Start {
    std::vector<std::pair<int, int>> fds;  // (the test's descriptor, the number zqhost has it as)
    int umask = -1;                        // -1: the test's own
    std::vector<int> ignored;              // signals set to be ignored (nohup)
};

// Starts zqhost with its standard streams on /dev/null unless `start` maps
// a descriptor there. (Between fork and exec only async-signal-safe calls.)
pid_t spawn_zqhost(const std::vector<std::string> &args, const Start &start) {
    std::vector<std::string> argv_s{ZQHOST_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int std_fd = 0; std_fd <= 2; ++std_fd) ::dup2(null_fd, std_fd);
    for (const auto &[from, to] : start.fds) {
        if (from == to) ::fcntl(to, F_SETFD, 0);
        else ::dup2(from, to);
    }
    if (start.umask >= 0) ::umask(mode_t(start.umask));
    for (int sig : start.ignored) {
        struct sigaction sa{};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
    ::execve(ZQHOST_PATH, argv.data(), environ);
    ::_exit(127);
}

// Everything read from `fd` until every writer has closed it.
std::string read_all(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) got.append(buf, size_t(n));
    return got;
}

bool has_partial(const Scratch &dir) {
    for (const auto &n : dir.listing())
        if (n.find(".zqhost-partial-") != std::string::npos) return true;
    return false;
}

// No core file for SIGQUIT from zqhost started by this test.
void no_core_files() {
    const struct rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

// ------------------------------------------------- where the sound goes

TEST(RenderOutput, StandardOutputGetsTheSameBytesAsAFile) {
    Scratch dir;
    const RunResult file = zqhost(tone(dir.file("a.wav")));
    ASSERT_EQ(file.exit_code, 0) << file.err;
    const std::string expected = read_file(dir.file("a.wav"));

    // Into a regular file (a shell's redirection)...
    const RunResult r = zqhost(tone("-"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes against " << expected.size();
    // ... with the summary on stderr, out of the sound's way.
    EXPECT_NE(r.err.find("-: 0.205 s, 48000 Hz"), std::string::npos) << r.err;

    // ... and into a pipe, which cannot seek.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = start_zqhost(tone("-"), fds[1]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    std::string piped;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) piped.append(buf, size_t(n));
    ::close(fds[0]);
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(piped == expected) << piped.size() << " bytes against " << expected.size();
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.wav"});
}

// -o /dev/stdout, or a process substitution's /dev/fd/N, on a pipe or on a
// file opened for appending: the sound goes through the descriptor, where
// it stands, as with -o - (the file's text stays and the WAV follows it).
TEST(RenderOutput, NamedDescriptorsAreWrittenWhereTheyAre) {
    Scratch dir;
    const RunResult file = zqhost(tone(dir.file("a.wav")));
    ASSERT_EQ(file.exit_code, 0) << file.err;
    const std::string expected = read_file(dir.file("a.wav"));
    const struct {
        const char *path;
        int as;       // the descriptor zqhost has
        bool piped;   // else a file opened for appending
    } cases[] = {
        {"/dev/stdout", 1, true},     {"/dev/fd/5", 5, true}, {"/proc/self/fd/5", 5, true},
        {"/dev/stdout", 1, false},    {"/dev/fd/5", 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.piped ? " on a pipe" : " on a file opened for appending"));
        std::string got;
        int status = 0;
        const std::string log = dir.file("log");
        struct stat before{}, after{};
        if (c.piped) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            const pid_t pid = spawn_zqhost(tone(c.path), {{{fds[1], c.as}}});
            ::close(fds[1]);
            ASSERT_GT(pid, 0);
            got = read_all(fds[0]);
            ::close(fds[0]);
            status = wait_status(pid);
        } else {
            std::ofstream(log, std::ios::binary) << "a line of the caller's\n";
            ASSERT_EQ(::stat(log.c_str(), &before), 0);
            const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const pid_t pid = spawn_zqhost(tone(c.path), {{{fd, c.as}}});
            ::close(fd);
            ASSERT_GT(pid, 0);
            status = wait_status(pid);
            ASSERT_EQ(::stat(log.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
            const std::string all = read_file(log);
            ASSERT_EQ(all.rfind("a line of the caller's\n", 0), 0u) << "the caller's text is gone";
            got = all.substr(23);
            fs::remove(log);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
        EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.wav"});
    }
}

TEST(RenderOutput, FifoIsWrittenAndLeftInPlace) {
    Scratch dir;
    const std::string fifo = dir.file("listen.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(fifo); });
    const RunResult r = zqhost(tone(fifo));
    reader.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    ASSERT_EQ(zqhost(tone(dir.file("a.wav"))).exit_code, 0);
    EXPECT_TRUE(got == read_file(dir.file("a.wav"))) << got.size() << " bytes from the FIFO";
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"a.wav", "listen.wav"}));
}

TEST(RenderOutput, DeviceNodeIsWrittenNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    Scratch dir;
    struct stat null_st{};
    ASSERT_EQ(::stat("/dev/null", &null_st), 0);
    // A node of our own with the numbers of /dev/null: a failure here
    // cannot harm the system's.
    const std::string dev = dir.file("null");
    ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0666, null_st.st_rdev), 0) << std::strerror(errno);
    const RunResult r = zqhost(cat(tone(dev), {"--png", dev}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(::lstat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, null_st.st_rdev);
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"null"});
}

TEST(RenderOutput, SymbolicLinksStayAndTheirTargetsAreReplaced) {
    Scratch dir;
    fs::create_directory(dir.file("takes"));
    std::ofstream(dir.file("takes/take1.wav")) << "an older take";
    std::ofstream(dir.file("takes/take1.png")) << "an older picture";
    fs::create_symlink("takes/take1.wav", dir.file("latest.wav"));
    fs::create_symlink("takes/take1.png", dir.file("latest.png"));
    const RunResult r = zqhost(cat(tone(dir.file("latest.wav")), {"--png", dir.file("latest.png")}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.file("latest.wav")));
    EXPECT_TRUE(fs::is_symlink(dir.file("latest.png")));
    const Audio a = read_audio(dir.file("takes/take1.wav"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.frames, 9840);
    EXPECT_EQ(read_file(dir.file("takes/take1.png")).substr(1, 3), "PNG");
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"latest.png", "latest.wav", "takes"}));
}

// The umask is for new files: one that is replaced keeps its mode, bits the
// umask would take away included (zqhost started with the umask set).
TEST(RenderOutput, ReplacedFileKeepsItsModeUnderTheUmask) {
    const struct {
        int existing;  // -1: no file yet
        int mask;
        mode_t expected;
    } cases[] = {{0666, 022, 0666}, {0604, 077, 0604}, {-1, 022, 0644}, {-1, 077, 0600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.existing) + " under umask " + std::to_string(c.mask));
        Scratch dir;
        const std::string out = dir.file("a.wav");
        if (c.existing >= 0) {
            std::ofstream(out) << "an older take";
            ASSERT_EQ(::chmod(out.c_str(), mode_t(c.existing)), 0);
        }
        Start start;
        start.umask = c.mask;
        const pid_t pid = spawn_zqhost(tone(out), start);
        ASSERT_GT(pid, 0);
        const int status = wait_status(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
        struct stat st{};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
        EXPECT_TRUE(read_audio(out).ok);
    }
}

// Files of the user's get the usual permissions, and the same sound the same bytes.
TEST(RenderOutput, PermissionsFollowTheUmaskAndRendersRepeatByteForByte) {
    Scratch dir;
    const mode_t old = ::umask(027);
    const RunResult a = zqhost(tone(dir.file("a.wav")));
    ::umask(old);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("a.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    sleep(1);  // a time stamp in the file would now differ
    ASSERT_EQ(zqhost(tone(dir.file("b.wav"))).exit_code, 0);
    EXPECT_TRUE(read_file(dir.file("a.wav")) == read_file(dir.file("b.wav")));
}

// --------------------------------------------------- interrupted renders

class RenderInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(RenderInterrupted, LeavesNoTemporaryFile) {
    no_core_files();
    Scratch dir;
    // Long enough to be caught in the middle.
    const pid_t pid = start_zqhost({"render", osc, "--seconds", "600", "-o", dir.file("long.wav"), "--png",
                                    dir.file("long.png")});
    ASSERT_GT(pid, 0);
    // The outputs are opened before the render starts.
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        for (const auto &n : dir.listing()) seen = seen || n.find(".zqhost-partial-") != std::string::npos;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen) << "no temporary file appeared";
    usleep(50000);
    ::kill(pid, GetParam());
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "status " << status;
    EXPECT_TRUE(dir.listing().empty()) << dir.listing().front();
}

INSTANTIATE_TEST_SUITE_P(Signals, RenderInterrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto &info) { return std::string(strsignal(info.param)); });

// zqhost render ... -o - --png p.png | head -c 100: the reader goes away,
// writing the sound ends zqhost by SIGPIPE, and the picture not yet in
// place leaves no temporary file.
TEST(RenderInterrupted, AClosedPipeOnStandardOutputLeavesNoTemporaryFile) {
    for (const char *out : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(out);
        Scratch dir;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = spawn_zqhost(cat(tone(out), {"--png", dir.file("p.png")}), {{{fds[1], 1}}});
        ::close(fds[1]);
        ::close(fds[0]);
        ASSERT_GT(pid, 0);
        const int status = wait_status(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status_text(status);
        EXPECT_TRUE(dir.listing().empty()) << dir.listing().front();
    }
}

// A signal the caller set to be ignored (nohup, a job control shell's
// background job) stays ignored: the render goes on and finishes.
TEST(RenderInterrupted, SignalsTheCallerIgnoredAreIgnored) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch dir;
        Start start;
        start.ignored = {sig};
        // About a second on an idle machine.
        const pid_t pid = spawn_zqhost({"render", osc, "--seconds", "120", "-o", dir.file("a.wav")}, start);
        ASSERT_GT(pid, 0);
        bool seen = false;
        for (int i = 0; i < 1000 && !seen; ++i) {
            seen = has_partial(dir);
            if (!seen) usleep(10000);
        }
        EXPECT_TRUE(seen) << "no temporary file appeared";
        for (int i = 0; i < 3; ++i) {
            ::kill(pid, sig);
            usleep(20000);
        }
        const int status = wait_status(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
        const Audio a = read_audio(dir.file("a.wav"));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.info.frames, 120 * 48000 + 240) << "120 s and the 5 ms release";
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.wav"});
    }
}

TEST(RenderOutput, StaleTemporaryFilesAreNamedAndKept) {
    Scratch dir;
    // Left by a run that no longer exists (process ids stay below 2^22).
    const std::string stale = ".a.wav.zqhost-partial-99999999-q1w2e3";
    std::ofstream(dir.file(stale)) << "half a file";
    const RunResult r = zqhost(tone(dir.file("a.wav")));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: a temporary file of an interrupted run is left in the folder: " +
                         dir.file(stale)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{stale, "a.wav"}));
}

// --------------------------------------------------- level and formats

// The summary gives the peak of what the file holds, and says when it clipped.
TEST(RenderOutput, SummaryPeakIsWhatWasWritten) {
    Scratch dir;
    const std::vector<std::string> loud{"render", osc, "--midi", EXAMPLE_PHRASE_PATH};
    const RunResult f = zqhost(cat(loud, {"-o", dir.file("f.wav")}));
    const RunResult s = zqhost(cat(loud, {"-o", dir.file("s.wav"), "--format", "s16"}));
    ASSERT_EQ(f.exit_code, 0) << f.err;
    ASSERT_EQ(s.exit_code, 0) << s.err;
    const Audio fa = read_audio(dir.file("f.wav")), sa = read_audio(dir.file("s.wav"));
    ASSERT_TRUE(fa.ok && sa.ok);
    ASSERT_GT(peak(fa.samples), 1.0) << "the phrase should go beyond full scale";
    char expected[64];
    std::snprintf(expected, sizeof expected, "peak %.1f dBFS, RMS", 20 * std::log10(peak(fa.samples)));
    EXPECT_NE(f.out.find(expected), std::string::npos) << f.out;
    EXPECT_NE(f.err.find("above full scale"), std::string::npos) << f.err;
    EXPECT_LE(peak(sa.samples), 1.0);
    EXPECT_NE(s.out.find("peak 0.0 dBFS (clipped), RMS"), std::string::npos) << s.out;
    EXPECT_NE(s.err.find("clips in 16-bit PCM"), std::string::npos) << s.err;
}

TEST(RenderOutput, NanIsWrittenAsZeroInPcm) {
    Scratch dir;
    // The fixture's tone at 0.95 and above gives NaN for every sample.
    const std::vector<std::string> nan_render{"render", NAN_FIXTURE_PATH, "--param", "tone=1", "--seconds", "0.05"};
    const RunResult f = zqhost(cat(nan_render, {"-o", dir.file("f.wav")}));
    const RunResult s = zqhost(cat(nan_render, {"-o", dir.file("s.wav"), "--format", "s24"}));
    // The file is written, and the NaN is a failure found.
    ASSERT_EQ(f.exit_code, 1) << f.err;
    ASSERT_EQ(s.exit_code, 1) << s.err;
    const Audio fa = read_audio(dir.file("f.wav")), sa = read_audio(dir.file("s.wav"));
    ASSERT_TRUE(fa.ok && sa.ok);
    ASSERT_FALSE(fa.samples.empty());
    EXPECT_TRUE(std::isnan(fa.samples[100])) << "float keeps what the plugin gave";
    size_t zeros = 0;
    for (float x : sa.samples) zeros += x == 0.0f;
    EXPECT_EQ(zeros, sa.samples.size());
    EXPECT_NE(s.err.find("NaN is written as 0"), std::string::npos) << s.err;
    // Counted as NaN, never shown as a level.
    const std::string count = torvu::host::grouped(int64_t(fa.samples.size()));
    for (const RunResult *r : {&f, &s}) {
        EXPECT_NE(r->out.find(", " + count + " NaN samples"), std::string::npos) << r->out;
        EXPECT_NE(r->err.find("the render holds " + count + " NaN samples"), std::string::npos) << r->err;
        EXPECT_EQ(r->out.find("-inf"), std::string::npos) << r->out;
    }
}

// A render beyond full scale in PCM: the summary's peak and RMS are those
// of the file as libsndfile reads it back, the signal's peak before
// clipping is named beside them, and the --gain it suggests fits.
TEST(RenderOutput, ClippedSummaryMeasuresTheFileAndSuggestsAGainThatFits) {
    Scratch dir;
    struct Case {
        const char *label, *file;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"s16", "s.wav", {"--format", "s16"}},
        {"flac_by_default", "s.flac", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<std::string> loud{"render", osc, "--midi", EXAMPLE_PHRASE_PATH, "-o", dir.file(c.file)};
        const RunResult r = zqhost(cat(loud, c.args));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Audio a = read_audio(dir.file(c.file));
        ASSERT_TRUE(a.ok);
        double sum = 0;
        for (float x : a.samples) sum += double(x) * double(x);
        const double rms = std::sqrt(sum / double(a.samples.size()));
        char expected[96];
        std::snprintf(expected, sizeof expected, "peak %s (clipped), RMS %s", torvu::host::dbfs_text(peak(a.samples)).c_str(),
                      torvu::host::dbfs_text(rms).c_str());
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
        const auto at = r.out.find("signal peak ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_GT(std::stod(r.out.substr(at + 12)), 1.0) << "the signal peaks above full scale";
        EXPECT_NE(r.out.find(" before clipping"), std::string::npos) << r.out;
        const auto g = r.out.find("--gain ");
        ASSERT_NE(g, std::string::npos) << r.out;
        const std::string gain = r.out.substr(g + 7, r.out.find(' ', g + 7) - (g + 7));
        EXPECT_NE(r.out.find("would fit (or --normalize -1)"), std::string::npos) << r.out;
        const RunResult fits = zqhost(cat(cat(loud, c.args), {"--gain", gain}));
        ASSERT_EQ(fits.exit_code, 0) << fits.err;
        EXPECT_EQ(fits.err.find("clips"), std::string::npos) << "--gain " << gain << ": " << fits.err;
        EXPECT_EQ(fits.out.find("clipped"), std::string::npos) << fits.out;
        if (std::string(c.label) == "flac_by_default") {
            EXPECT_NE(r.err.find("note: FLAC holds PCM only: writing 24-bit samples (--format s16 for 16-bit)"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.out.find("24-bit PCM FLAC"), std::string::npos) << r.out;
            EXPECT_EQ((a.info.format & SF_FORMAT_SUBMASK), SF_FORMAT_PCM_24);
        }
    }
}

struct LossyCase {
    const char *label;
    const char *file;
    std::vector<std::string> args;
    int major;
    const char *name;  // in the summary
};
void PrintTo(const LossyCase &c, std::ostream *os) { *os << c.label; }

class RenderLossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(RenderLossy, ContainerFollowsTheExtension) {
    const LossyCase &c = GetParam();
    Scratch dir;
    const std::string out = dir.file(c.file);
    const RunResult r = zqhost(cat({"render", osc, "--note", "45", "--seconds", "0.5", "-o", out}, c.args));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Audio a = read_audio(out);
    ASSERT_TRUE(a.ok) << sf_strerror(nullptr);
    EXPECT_EQ(a.info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(a.info.samplerate, 48000);
    EXPECT_EQ(a.info.channels, 2);
    // Encoders pad to their frame size.
    EXPECT_NEAR(double(a.info.frames), 24240.0, 2400.0);
    EXPECT_GT(peak(a.samples), 1e-3);
    EXPECT_NE(r.out.find(std::string("stereo, ") + c.name + ", peak"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RenderLossy,
    ::testing::Values(LossyCase{"ogg", "a.ogg", {}, SF_FORMAT_OGG, "Ogg Vorbis"},
                      LossyCase{"mp3", "a.MP3", {}, SF_FORMAT_MPEG, "MP3"},
                      LossyCase{"ogg_by_option", "a.snd", {"--container", "ogg"}, SF_FORMAT_OGG, "Ogg Vorbis"}),
    [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------------- inputs

// A stereo input feeds its first channel: the same sound as a mono file of
// that channel alone.
TEST(RenderInput, StereoFileFeedsItsFirstChannel) {
    Scratch dir;
    const int frames = 4800;
    std::vector<float> left(static_cast<size_t>(frames)), stereo(static_cast<size_t>(2 * frames));
    for (int i = 0; i < frames; ++i) {
        left[size_t(i)] = 0.3f * float(std::sin(0.05 * i));
        stereo[size_t(2 * i)] = left[size_t(i)];
        stereo[size_t(2 * i + 1)] = (i % 2) ? 0.9f : -0.9f;  // a buzz that must not be heard
    }
    write_mono_float_wav(dir.file("mono.wav"), left, 48000);
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *f = sf_open(dir.file("stereo.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(sf_writef_float(f, stereo.data(), frames), frames);
        sf_close(f);
    }
    const std::vector<std::string> base{"render", tpl, "--note", "57", "--seconds", "0.1", "--param", "amp=0.5"};
    const RunResult m = zqhost(cat(base, {"--input", dir.file("mono.wav"), "-o", dir.file("m.wav")}));
    const RunResult s = zqhost(cat(base, {"--input", dir.file("stereo.wav"), "-o", dir.file("s.wav")}));
    const RunResult none = zqhost(cat(base, {"-o", dir.file("n.wav")}));
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(s.exit_code, 0) << s.err;
    ASSERT_EQ(none.exit_code, 0) << none.err;
    const Audio ma = read_audio(dir.file("m.wav")), sa = read_audio(dir.file("s.wav")),
                na = read_audio(dir.file("n.wav"));
    ASSERT_TRUE(ma.ok && sa.ok && na.ok);
    EXPECT_EQ(sa.samples, ma.samples);
    EXPECT_NE(ma.samples, na.samples) << "the input should be heard";
}

// An input file with no frames is played as silence, but not without a
// word; one frame is an input like any other.
TEST(RenderInput, AnEmptyInputFileIsWarnedAbout) {
    Scratch dir;
    const struct {
        const char *file;
        size_t frames;
        bool warned;
    } cases[] = {{"empty.wav", 0, true}, {"one.wav", 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write_mono_float_wav(dir.file(c.file), std::vector<float>(c.frames, 0.25f), 48000);
        const RunResult r = zqhost({"render", tpl, "--note", "57", "--seconds", "0.1", "--input", dir.file(c.file),
                                    "-o", dir.file("out.wav")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(read_audio(dir.file("out.wav")).ok);
        const std::string warning =
            "zqhost: warning: --input " + dir.file(c.file) + " holds no frames: the plugin's input is silent\n";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
        EXPECT_EQ(r.err.find("no frames"), r.err.rfind("no frames")) << "once: " << r.err;
    }
}

// Values outside 0..1 are played (the plugin stores any float) but named.
TEST(RenderInput, ParameterValuesOutsideTheirRangeAreWarnedAbout) {
    const struct {
        std::vector<std::string> args;
        const char *warning;  // "" for none
    } cases[] = {
        {{"--param", "fm=1.5"}, "warning: --param: fm is 1.5, outside its range 0 to 1"},
        {{"--automate", "cutoff=0:0.2,1:-0.5,2:7"}, "warning: --automate: cutoff is -0.5, outside its range"},
        {{"--cc", "74=res:0:3"}, "warning: --cc 74: res is 3, outside its range"},
        {{"--param", "fm=1", "--param", "cutoff=0", "--automate", "res=0:0,1:1"}, ""},
    };
    for (const auto &c : cases) {
        Scratch dir;
        const RunResult r =
            zqhost(cat({"render", osc, "--seconds", "0.02", "-o", dir.file("a.wav")}, c.args));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (*c.warning) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
            // One warning per option, not per point.
            EXPECT_EQ(r.err.find("outside"), r.err.rfind("outside")) << r.err;
        } else {
            EXPECT_EQ(r.err.find("outside"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace render_test
