// zqhost render with a plugin that crashes: the message names the plugin,
// the slot and the time in the score, the exit status is 4, and no file is
// made, replaced or left behind, on one thread and on several.
#include "render_support.h"

namespace render_test {
namespace {

constexpr int exit_crashed = 4;

// A chord of notes 60, 64 and 67 held for two seconds, or (with `late`)
// note 60 from the start and note 64 from 0.5 s on.
void write_chord(const std::string &path, bool late) {
    MidiBuilder m;
    m.event(0, {0x90, 60, 100});
    m.event(late ? 96 : 0, {0x90, 64, 100});
    if (!late) m.event(0, {0x90, 67, 100});
    m.event(384, {0x80, 60, 0});
    m.event(384, {0x80, 64, 0});
    if (!late) m.event(384, {0x80, 67, 0});
    m.write(path);
}

struct CrashCase {
    const char *name;
    const char *fixture;  // the library's path
    enum Score { note_64, chord, late_64 } score;
    std::vector<std::string> options;
    const char *report;   // what stderr says after the plugin's name
};

// The default block is 256 frames at 48 kHz. The fixtures crash note 64
// in the block that reaches its frame 12000 (the block from 11776),
// abort in the prepare_block after it (from 12032), crash on the note-on
// of note 64 at 0.5 s, and divide by zero once the automation's value
// passes 2 (the block from 23808, whose end lands above 2).
//
// How the report names each crash: the signal on POSIX, the exception on
// Windows (abort() is SIGABRT on both).
#if defined(_WIN32)
#define SEGV_TEXT "EXCEPTION_ACCESS_VIOLATION (0xC0000005)"
#define FPE_TEXT "EXCEPTION_INT_DIVIDE_BY_ZERO (0xC0000094)"
#else
#define SEGV_TEXT "SIGSEGV (segmentation fault)"
#define FPE_TEXT "SIGFPE (arithmetic exception)"
#endif

const CrashCase crash_cases[] = {
    {"process_replace", CRASH_FIXTURE_PROCESS_REPLACE_PATH, CrashCase::note_64, {},
     "crashed with " SEGV_TEXT " in process_replace of voice 0 (note 64), in the block of "
     "256 frames from 0.245 s (frame 11776) of the score"},
    {"process_replace_threads", CRASH_FIXTURE_PROCESS_REPLACE_PATH, CrashCase::chord, {"--threads", "4"},
     "crashed with " SEGV_TEXT " in process_replace of voice 1 (note 64), in the block of "
     "256 frames from 0.245 s (frame 11776) of the score"},
    {"note_on", CRASH_FIXTURE_NOTE_ON_PATH, CrashCase::late_64, {"--threads", "4"},
     "crashed with " SEGV_TEXT " in note_on of voice 1 (note 64), at 0.500 s (frame 24000) "
     "of the score"},
    {"prepare_block", CRASH_FIXTURE_PREPARE_BLOCK_PATH, CrashCase::note_64, {},
     "crashed with SIGABRT (abort) in prepare_block of voice 0 (note 64), in the block of 256 frames from "
     "0.251 s (frame 12032) of the score"},
    {"set_param_value", CRASH_FIXTURE_SET_PARAM_VALUE_PATH, CrashCase::note_64, {"--automate", "level=0:0,1:4"},
     "crashed with " FPE_TEXT " in set_param_value, at 0.496 s (frame 23808) of the score"},
#if !defined(_WIN32)
    // A handler needs a stack of its own: the signal stack on POSIX; on
    // Windows the unhandled-exception filter runs on what is left of the
    // overflowed one, where the report is not promised.
    {"stack_overflow", CRASH_FIXTURE_STACK_PATH, CrashCase::note_64, {},
     "crashed with " SEGV_TEXT " in process_replace of voice 0 (note 64), in the block of "
     "256 frames from 0.245 s (frame 11776) of the score"},
    {"stack_overflow_threads", CRASH_FIXTURE_STACK_PATH, CrashCase::chord, {"--threads", "4"},
     "crashed with " SEGV_TEXT " in process_replace of voice 1 (note 64), in the block of "
     "256 frames from 0.245 s (frame 11776) of the score"},
#endif
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

class RenderCrash : public ::testing::TestWithParam<CrashCase> {};

std::vector<std::string> crash_args(const CrashCase &c, const Scratch &dir, const std::string &out) {
    std::vector<std::string> args{"render", c.fixture, "-o", out, "--png", dir.file("take.png")};
    if (c.score == CrashCase::note_64) {
        args.insert(args.end(), {"--note", "64", "--seconds", "2"});
    } else {
        // Outside the scratch folder's listing: it lives in a folder of its own.
        args.insert(args.end(), {"--midi", dir.file("score/chord.mid")});
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    return args;
}

void prepare_score(const CrashCase &c, const Scratch &dir) {
    if (c.score == CrashCase::note_64) return;
    fs::create_directory(dir.file("score"));
    write_chord(dir.file("score/chord.mid"), c.score == CrashCase::late_64);
}

TEST_P(RenderCrash, NamesPluginSlotAndTimeAndLeavesNoFile) {
    const CrashCase &c = GetParam();
    Scratch dir;
    prepare_score(c, dir);
    const RunResult r = zqhost(crash_args(c, dir, dir.file("take.wav")));
    EXPECT_EQ(r.exit_code, exit_crashed) << r.err;
    const std::string who = std::string("zqhost: error: the plugin \"crash fixture\" (") + c.fixture + ") ";
    EXPECT_NE(r.err.find(who + c.report + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no output file was made or replaced"), std::string::npos) << r.err;
    // Neither the sound nor the picture, nor their temporary files.
    const std::vector<std::string> expected =
        c.score == CrashCase::note_64 ? std::vector<std::string>{} : std::vector<std::string>{"score"};
    EXPECT_EQ(dir.listing(), expected);
    EXPECT_EQ(r.out, "");
}

TEST_P(RenderCrash, LeavesExistingFilesAsTheyWere) {
    const CrashCase &c = GetParam();
    Scratch dir;
    prepare_score(c, dir);
    std::ofstream(dir.file("take.wav")) << "an older take";
    std::ofstream(dir.file("take.png")) << "an older picture";
    const RunResult r = zqhost(crash_args(c, dir, dir.file("take.wav")));
    EXPECT_EQ(r.exit_code, exit_crashed) << r.err;
    EXPECT_TRUE(read_file(dir.file("take.wav")) == "an older take");
    EXPECT_TRUE(read_file(dir.file("take.png")) == "an older picture");
    std::vector<std::string> expected{"take.png", "take.wav"};
    if (c.score != CrashCase::note_64) expected.insert(expected.begin(), "score");
    EXPECT_EQ(dir.listing(), expected);
}

INSTANTIATE_TEST_SUITE_P(Slots, RenderCrash, ::testing::ValuesIn(crash_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same fixtures render as any plugin when their crash is not reached:
// the report above comes from the crash, not from the plugin as such.
TEST(RenderCrash, FixturesRenderUpToTheirCrash) {
    Scratch dir;
    const RunResult r = zqhost({"render", CRASH_FIXTURE_PROCESS_REPLACE_PATH, "--note", "64", "--seconds", "0.2",
                                "--release", "0", "-o", dir.file("short.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("crashed"), std::string::npos) << r.err;
    const Audio a = read_audio(dir.file("short.wav"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.frames, 9600);
    EXPECT_GT(peak(a.samples), 0.1);
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"short.wav"});
}

TEST(RenderCrash, HelpNamesTheExitStatus) {
    const RunResult r = zqhost({"render", "--help"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("4 the plugin crashed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace render_test
