// `zqhost validate`, run as a user runs it: our two plugins pass, and each
// broken fixture fails exactly the check that its fault breaks (or, where
// later checks rest on an earlier one, the report names that one first).
#include "run_program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zqhost_test {
namespace {

using nlohmann::json;

const std::string zqhost = ZQHOST_PATH;

std::string fixture(const std::string &kind) {
    return std::string(VALIDATE_FIXTURE_DIR) + "/validate_fixture_" + kind + VALIDATE_FIXTURE_SUFFIX;
}

// Where a hang was is told by the child's SIGTERM handler. ThreadSanitizer
// holds a signal back until the thread reaches code it watches, which a
// plugin spinning in a loop never does: under it, the child is killed
// without a word.
#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
#define TORVU_HANG_REPORT_SAYS_WHERE 1
#else
#define TORVU_HANG_REPORT_SAYS_WHERE 0
#endif

ProgramResult zq(const std::vector<std::string> &args) { return run_program(zqhost, args); }

std::string said(const ProgramResult &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string last_line(const std::string &text) {
    std::stringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

// Parses the report; a test fails (and gets an empty object) when it is not
// valid JSON.
json parse_report(const ProgramResult &r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception &e) {
        ADD_FAILURE() << "not valid JSON: " << e.what() << "\n" << said(r);
        return json::object();
    }
}

std::set<std::string> checks_with(const json &report, const std::string &outcome) {
    std::set<std::string> out;
    for (const auto &c : report.value("checks", json::array()))
        if (c.at("outcome") == outcome) out.insert(c.at("name").get<std::string>());
    return out;
}

// The names `--list` prints, one check per line, name first.
std::vector<std::string> listed_checks() {
    const ProgramResult r = zq({"validate", "--list"});
    EXPECT_EQ(r.exit_code, 0) << said(r);
    std::vector<std::string> out;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::stringstream words(line);
        std::string name;
        if (words >> name) out.push_back(name);
    }
    return out;
}

// Checks that cannot run in this build: realtime.no_alloc watches the
// allocator, which Windows and the sanitizer runtimes do not let it do.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::set<std::string> not_run_here = {"realtime.no_alloc"};
#else
const std::set<std::string> not_run_here = {};
#endif

#if defined(_WIN32)
const char *const crash_name = "EXCEPTION_ACCESS_VIOLATION";
const char *const stack_crash_name = "EXCEPTION_STACK_OVERFLOW";
#else
const char *const crash_name = "SIGSEGV";
const char *const stack_crash_name = "SIGSEGV";
#endif

// --- our plugins pass ---------------------------------------------------------

struct PluginCase {
    const char *label;
    const char *path;
};

void PrintTo(const PluginCase &c, std::ostream *os) { *os << c.label; }

class ValidatePlugins : public ::testing::TestWithParam<PluginCase> {};

TEST_P(ValidatePlugins, EveryCheckRunsAndNoneFails) {
    const std::vector<std::string> all = listed_checks();
    ASSERT_GE(all.size(), 15u);

    const ProgramResult text = zq({"validate", GetParam().path, "--seed", "11"});
    EXPECT_EQ(text.exit_code, 0) << said(text);
    EXPECT_EQ(last_line(text.out),
              std::to_string(all.size() - not_run_here.size()) + " passed, 0 failed")
        << said(text);
    EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << said(text);

    const ProgramResult js = zq({"validate", GetParam().path, "--seed", "11", "--json"});
    EXPECT_EQ(js.exit_code, 0) << said(js);
    const json report = parse_report(js);
    ASSERT_TRUE(report.contains("checks")) << said(js);
    std::vector<std::string> names;
    for (const auto &c : report["checks"]) names.push_back(c.at("name"));
    EXPECT_EQ(names, all) << "every check runs, in the listed order";
    EXPECT_EQ(checks_with(report, "fail"), std::set<std::string>{});
    EXPECT_EQ(checks_with(report, "skip"), not_run_here);
    EXPECT_EQ(report.at("failed"), 0);
    EXPECT_EQ(report.at("seed"), 11);
    EXPECT_TRUE(report.at("has_descriptor").get<bool>());
}

const PluginCase plugin_cases[] = {
    {"osc_voice_1b", TORVU_OSC_VOICE_1B_PATH},
    {"test_template_1", TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH},
};

INSTANTIATE_TEST_SUITE_P(Plugins, ValidatePlugins, ::testing::ValuesIn(plugin_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// --- each fixture fails what it breaks ------------------------------------------

struct FixtureCase {
    const char *kind;
    std::set<std::string> fails;  // exactly these checks fail
    const char *detail;           // a word the first failure's (or warning's) reason must contain
    std::set<std::string> warns = {};  // these checks warn (others may too)
    // The check the report names as the first failure, when later ones
    // follow from it; by default the only one.
    const char *first = nullptr;
};

void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.kind; }

const FixtureCase fixture_cases[] = {
    {"ok", {}, ""},
    {"overrun", {"render.no_overrun"}, "after the block"},
    // The first float past the block, and writes far beyond the guard
    // floats on either side, which fault on the inaccessible pages.
    {"overrun_one", {"render.no_overrun"}, "float 1 after the block"},
    {"overrun_far", {"render.no_overrun"}, "float 3001 after the block"},
    {"underrun_far", {"render.no_overrun"}, "float 3000 before the block"},
    {"unwritten", {"render.writes_all"}, "unwritten"},
    {"index1", {"entry.other_indices"}, "index 1"},
    {"alias_index", {"entry.other_indices"}, "index 1"},
    {"nan", {"render.finite"}, "nan"},
    {"global_state", {"voices.independent"}, "interleaved"},
    {"thread_state", {"voices.independent"}, "on its own thread"},
    {"missing_slot", {"descriptor.required_slots"}, "note_on"},
    {"round_trip", {"params.round_trip"}, "read back"},
    {"stray_export", {"exports.entry_only"}, "validate_fixture_triangle"},
    {"zero_frames", {"render.zero_frames"}, "zero-frame"},
    {"head_state", {"records.heads"}, "byte 16"},
    {"shared_byte8", {"records.heads"}, "shared record byte 8"},
    {"reserved4", {"descriptor.fields"}, "bytes 4-7"},
    {"fixed_words", {"descriptor.fields"}, "word_b is 2, not 1"},
    {"small_blocks", {"render.block_split"}, "differ at"},
    // Without an entry point there is none in the export table either.
    {"no_entry", {"entry.index0", "exports.entry_only"}, "zq_plugin_init", {}, "entry.index0"},
    // Not released twice: the run goes on with the one descriptor.
    {"singleton", {"entry.independent"}, "same descriptor"},
#if !defined(_WIN32)
    {"lazy_only", {"entry.bind_now"}, "validate_fixture_undefined_function"},
#endif
    // Every later comparison of two voices follows from voices that differ.
    {"voice_phase",
     {"render.deterministic", "render.zero_frames", "prepare.jump", "render.block_split",
      "voices.independent"},
     "two voices differ", {}, "render.deterministic"},
    // State shared by every voice and kept between calls: named where two
    // voices first differ, not blamed on a second descriptor.
    {"static_state",
     {"render.deterministic", "render.zero_frames", "voices.restart", "prepare.jump",
      "render.block_split", "voices.independent"},
     "two voices differ", {}, "render.deterministic"},
    {"no_restart", {"voices.restart", "prepare.jump"}, "must restart", {}, "voices.restart"},
    {"no_jump", {"prepare.jump", "render.block_split"}, "zero-frame prepare_block", {}, "prepare.jump"},
    // What a plugin prints on standard output does not disturb the report.
    {"chatty", {}, ""},
    // Nor does a plugin that changes the working folder as it loads.
    {"chdir", {}, ""},
    {"note_on_params", {}, "after note_on", {"params.effect"}},
    {"tail", {}, "subnormal sample(s) from frame", {"render.tail"}},
    // Only the input keeps its output above the subnormals: render.tail
    // gives it silence.
    {"tail_input", {}, "subnormal sample(s) from frame", {"render.tail"}},
    // A rising cost with nothing subnormal in the output.
    {"slowdown", {}, "slows down as it goes on", {"render.tail"}},
    // A sub-oscillator that note_on leaves where the last note left it.
    {"part_restart", {"voices.restart", "prepare.jump"}, "must restart", {}, "voices.restart"},
    // 64 MiB on standard output without a newline disturb nothing.
    {"long_line", {}, ""},
#if !defined(_WIN32)
    // At unload: a static destructor, an exit handler registered in the
    // entry point. (The Windows loader catches what DllMain raises.)
    {"crash_destructor", {"unload"}, crash_name},
    {"crash_atexit", {"unload"}, crash_name},
#endif
    // A crash fails the check that was running, whatever its level: the
    // warning-level render.wide_range alone sets a parameter above 2 or a
    // modulation input below -1.5.
    {"wide_crash", {"render.wide_range"}, crash_name},
    {"crash_mod", {"render.wide_range"}, crash_name},
    {"crash_param", {"params.round_trip"}, crash_name},
    {"crash_shared", {"entry.independent"}, crash_name},
    // Note 127 is in the sweep that render.finite and the warning-level
    // checks after it share.
    {"crash_note_on", {"render.finite", "render.bounded", "render.subnormal", "perf.realtime"},
     crash_name, {}, "render.finite"},
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    {"alloc", {}, ""},
    {"alloc_note_on", {}, ""},
    {"alloc_mod", {}, ""},
#else
    {"alloc", {"realtime.no_alloc"}, "malloc x"},
    {"alloc_note_on", {"realtime.no_alloc"}, "malloc x"},
    {"alloc_mod", {"realtime.no_alloc"}, "malloc x"},
#endif
};

class ValidateFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ValidateFixtures, FailExactlyTheirCheck) {
    const FixtureCase &c = GetParam();
    const ProgramResult r = zq({"validate", fixture(c.kind), "--json", "--seed", "5"});
    EXPECT_EQ(r.exit_code, c.fails.empty() ? 0 : 1) << said(r);
    const json report = parse_report(r);
    EXPECT_EQ(checks_with(report, "fail"), c.fails) << said(r);
    EXPECT_EQ(report.value("failed", -1), static_cast<int>(c.fails.size()));
    const std::string first = c.first ? c.first : c.fails.empty() ? "" : *c.fails.begin();
    EXPECT_EQ(report.value("first_failure", "?"), first) << said(r);
    const std::set<std::string> warned = checks_with(report, "warn");
    for (const auto &w : c.warns) EXPECT_TRUE(warned.count(w)) << w << "\n" << said(r);
    const std::string explained = !first.empty() ? first : c.warns.empty() ? "" : *c.warns.begin();
    for (const auto &check : report.value("checks", json::array())) {
        if (check.at("name") == explained)
            EXPECT_NE(check.at("detail").get<std::string>().find(c.detail), std::string::npos)
                << check.dump();
        if (check.at("outcome") == "fail") EXPECT_EQ(check.at("seed"), 5);
    }
    // A missing slot leaves nothing to render with: the checks that need
    // the slots are skipped, not failed.
    if (std::string(c.kind) == "missing_slot")
        EXPECT_TRUE(checks_with(report, "skip").count("render.writes_all")) << said(r);
}

INSTANTIATE_TEST_SUITE_P(Faults, ValidateFixtures, ::testing::ValuesIn(fixture_cases),
                         [](const auto &info) { return std::string(info.param.kind); });

// The text report of a failure names the check, the reason and how to
// replay it, and ends with the count.
TEST(ValidateText, FailureSaysWhyAndHowToReplay) {
    const ProgramResult r = zq({"validate", fixture("unwritten"), "--seed", "77"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    EXPECT_NE(r.out.find("FAIL  render.writes_all"), std::string::npos) << said(r);
    EXPECT_NE(r.out.find("--seed 77 --only render.writes_all"), std::string::npos) << said(r);
    const size_t passes = [&] {
        size_t n = 0;
        for (size_t at = r.out.find("PASS  "); at != std::string::npos; at = r.out.find("PASS  ", at + 1)) ++n;
        return n;
    }();
    EXPECT_EQ(last_line(r.out), std::to_string(passes) + " passed, 1 failed") << said(r);
}

// When several checks fail for one reason, the text names the first.
TEST(ValidateText, SeveralFailuresNameTheFirst) {
    const ProgramResult r = zq({"validate", fixture("no_restart"), "--seed", "3"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    EXPECT_NE(r.out.find("first failure: voices.restart; the later failures may follow from it"),
              std::string::npos) << said(r);
    const ProgramResult one = zq({"validate", fixture("unwritten"), "--seed", "3"});
    EXPECT_EQ(one.out.find("first failure"), std::string::npos) << "one failure needs no pointer";
}

// --- child processes ----------------------------------------------------------------

// A plugin that dies at 192 kHz in blocks of more than 1000 frames: the
// check that was rendering fails with the signal, the block, the rate and
// the setting and a command that replays it in one process; every other
// check still runs, and the JSON report is whole.
TEST(ValidateChild, CrashFailsTheRunningCheckAndTheReportGoesOn) {
    ScratchDir dir;
    const std::string out = dir.file("report.json");
    const ProgramResult r = zq({"validate", fixture("crash"), "--json", "--seed", "5", "-o", out});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    const json report = parse_report(r);
    ASSERT_EQ(report.value("checks", json::array()).size(), listed_checks().size()) << said(r);
    EXPECT_EQ(report.value("first_failure", ""), "render.writes_all") << said(r);
    for (const auto &check : report["checks"]) {
        if (check.at("name") == "render.writes_all") {
            EXPECT_EQ(check.at("outcome"), "fail");
            EXPECT_TRUE(check.at("crashed").get<bool>());
            const std::string detail = check.at("detail");
            for (const char *word : {crash_name, "1001 frames", "192000 Hz", "reset values"})
                EXPECT_NE(detail.find(word), std::string::npos) << word << ": " << detail;
            const std::string replay = check.value("replay", "");
            EXPECT_NE(replay.find("--in-process --seed 5 --only render.writes_all"), std::string::npos)
                << replay;
        }
        // Checks that never render at 192 kHz are untouched by the crash.
        if (check.at("name") == "params.effect" || check.at("name") == "entry.independent")
            EXPECT_EQ(check.at("outcome"), "pass") << check.dump();
    }
    EXPECT_EQ(json::parse(read_file(out)), report) << "the file holds the same report";

    // The replay runs in one process, which the crash ends after saying
    // where it was.
    const ProgramResult replay = zq({"validate", fixture("crash"), "--in-process", "--seed", "5",
                                     "--only", "render.writes_all"});
    EXPECT_NE(replay.exit_code, 0) << said(replay);
    EXPECT_NE(replay.exit_code, 1) << said(replay);
    EXPECT_NE(replay.err.find(std::string("FAIL render.writes_all: the plugin crashed (") + crash_name),
              std::string::npos) << said(replay);
    EXPECT_NE(replay.err.find("in process_replace, a block of 1001 frames at 192000 Hz"),
              std::string::npos) << said(replay);
}

// A warning-level check is no excuse for a crash or a hang: either fails
// it, the run fails, and the report counts it as failed.
TEST(ValidateChild, CrashOrHangInAWarningLevelCheckFails) {
    struct Case {
        const char *kind;
        std::vector<std::string> extra;
        const char *detail;
    };
    const Case cases[] = {
        {"wide_crash", {}, crash_name},
        {"hang", {"--timeout", "1", "--only", "render.wide_range,params.reset"},
         "did not end within 1 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<std::string> args{"validate", fixture(c.kind), "--seed", "5"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult text = zq(args);
        EXPECT_EQ(text.exit_code, 1) << said(text);
        EXPECT_NE(text.out.find("FAIL  render.wide_range"), std::string::npos) << said(text);
        EXPECT_EQ(text.out.find("WARN  render.wide_range"), std::string::npos) << said(text);
        const std::string last = last_line(text.out);
        EXPECT_EQ(last.substr(last.find(" passed, ")), " passed, 1 failed") << said(text);

        args.push_back("--json");
        const ProgramResult js = zq(args);
        EXPECT_EQ(js.exit_code, 1) << said(js);
        const json report = parse_report(js);
        EXPECT_EQ(report.value("failed", -1), 1) << said(js);
        EXPECT_EQ(report.value("first_failure", ""), "render.wide_range") << said(js);
        for (const auto &check : report.value("checks", json::array())) {
            if (check.at("name") != "render.wide_range") continue;
            EXPECT_EQ(check.at("level"), "warning");
            EXPECT_EQ(check.at("outcome"), "fail");
            EXPECT_TRUE(check.at("crashed").get<bool>());
            EXPECT_NE(check.at("detail").get<std::string>().find(c.detail), std::string::npos)
                << check.dump();
        }
    }
}

// A crash report names the slot of the plugin that was running and what it
// was called for, in a child process and in one process alike.
TEST(ValidateChild, CrashNamesTheSlot) {
    struct Case {
        const char *kind;
        const char *check;
        const char *where;  // what the report says after the signal
        const char *signal = crash_name;
    };
    const Case cases[] = {
        {"crash", "render.writes_all", "in process_replace, a block of 1001 frames at 192000 Hz"},
        {"wide_crash", "render.wide_range", "in prepare_block, a block of "},
        {"crash_note_on", "render.finite", "in note_on, starting a note at "},
        {"crash_mod", "render.wide_range", "in set_mod_value, starting a note at "},
        {"crash_param", "params.round_trip", "in set_param_value"},
        {"crash_shared", "entry.independent", "in shared_new"},
#if !defined(_WIN32)
        // The handler runs on a stack of its own.
        {"stack_overflow", "render.wide_range", "in prepare_block, a block of ", stack_crash_name},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const ProgramResult child =
            zq({"validate", fixture(c.kind), "--json", "--seed", "5", "--only", c.check});
        EXPECT_EQ(child.exit_code, 1) << said(child);
        const json report = parse_report(child);
        ASSERT_EQ(report.value("checks", json::array()).size(), 1u) << said(child);
        const std::string detail = report["checks"][0].value("detail", "");
        EXPECT_NE(detail.find(std::string("crashed (") + c.signal), std::string::npos) << detail;
        EXPECT_NE(detail.find(std::string(") ") + c.where), std::string::npos) << detail;

        const ProgramResult one =
            zq({"validate", fixture(c.kind), "--in-process", "--seed", "5", "--only", c.check});
        EXPECT_NE(one.exit_code, 0) << said(one);
        EXPECT_NE(one.exit_code, 1) << said(one);
        EXPECT_NE(one.err.find(std::string("FAIL ") + c.check + ": the plugin crashed (" + c.signal),
                  std::string::npos) << said(one);
        EXPECT_NE(one.err.find(std::string(") ") + c.where), std::string::npos) << said(one);
    }
}

// A check that runs past --timeout is killed and fails as a hang; the next
// check runs.
TEST(ValidateChild, HangIsKilledAtTheTimeLimit) {
    const ProgramResult r = zq({"validate", fixture("hang"), "--json", "--timeout", "1", "--only",
                                "render.writes_all,params.reset"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    const json report = parse_report(r);
    ASSERT_EQ(report.value("checks", json::array()).size(), 2u) << said(r);
    for (const auto &check : report["checks"]) {
        if (check.at("name") == "render.writes_all") {
            EXPECT_EQ(check.at("outcome"), "fail");
            EXPECT_NE(check.at("detail").get<std::string>().find("did not end within 1 s"),
                      std::string::npos) << said(r);
#if TORVU_HANG_REPORT_SAYS_WHERE
            // Stopped with SIGTERM first, whose handler says where it was:
            // the grid's first block of 4096 frames.
            EXPECT_NE(check.at("detail").get<std::string>().find(
                          "in process_replace, a block of 4096 frames at 8000 Hz, reset values"),
                      std::string::npos) << said(r);
#endif
            EXPECT_LT(check.at("seconds").get<double>(), 30.0);
        } else {
            EXPECT_EQ(check.at("outcome"), "pass") << said(r);
        }
    }
}

// --timeout is counted from the start of each check, not of the child that
// runs a group of them: three checks of 2, 0.5 and 0.5 s (the plugin's
// shared_new takes 0.5 s) end within 2.5 s each though not within 2.5 s
// together, and the hang in the fourth is the one that fails, after its
// own 2.5 s.
TEST(ValidateChild, TimeoutIsCountedPerCheck) {
    const ProgramResult r =
        zq({"validate", fixture("hang_late"), "--json", "--timeout", "2.5", "--only",
            "entry.independent,params.reset,records.heads,params.round_trip"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    const json report = parse_report(r);
    ASSERT_EQ(report.value("checks", json::array()).size(), 4u) << said(r);
    for (const auto &check : report["checks"]) {
        if (check.at("name") != "params.round_trip") {
            EXPECT_EQ(check.at("outcome"), "pass") << check.dump();
            continue;
        }
        EXPECT_EQ(check.at("outcome"), "fail") << check.dump();
        EXPECT_NE(check.at("detail").get<std::string>().find("did not end within 2.5 s and was killed"),
                  std::string::npos) << check.dump();
#if TORVU_HANG_REPORT_SAYS_WHERE
        EXPECT_NE(check.at("detail").get<std::string>().find("was killed in set_param_value"),
                  std::string::npos) << check.dump();
#endif
        EXPECT_GE(check.at("seconds").get<double>(), 2.4) << check.dump();
    }
}

// A crash while the library loads (a static constructor) or in its entry
// point fails the first check, naming where; every later child would
// repeat it, so the other checks are skipped, not run and failed.
TEST(ValidateChild, CrashWhileLoadingFailsTheFirstCheckAndSkipsTheRest) {
    struct Case {
        const char *kind;
        const char *where;
    };
    const Case cases[] = {
#if defined(_WIN32)
        // The Windows loader catches what DllMain raises, and refuses the
        // library (below).
#else
        {"crash_load", "in the library's initialisation, loading it"},
#endif
        {"crash_init", "in zq_plugin_init, asking for the descriptor"},
    };
#if defined(_WIN32)
    const ProgramResult refused = zq({"validate", fixture("crash_load"), "--seed", "5"});
    EXPECT_EQ(refused.exit_code, 3) << said(refused);
    EXPECT_NE(refused.err.find("not a loadable shared library"), std::string::npos) << said(refused);
#endif
    const size_t all = listed_checks().size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const ProgramResult r = zq({"validate", fixture(c.kind), "--json", "--seed", "5"});
        EXPECT_EQ(r.exit_code, 1) << said(r);
        const json report = parse_report(r);
        ASSERT_EQ(report.value("checks", json::array()).size(), all) << said(r);
        EXPECT_EQ(checks_with(report, "fail"), std::set<std::string>{"entry.bind_now"}) << said(r);
        EXPECT_EQ(checks_with(report, "skip").size(), all - 1) << said(r);
        const json &first = report["checks"][0];
        EXPECT_TRUE(first.at("crashed").get<bool>());
        const std::string detail = first.at("detail");
        EXPECT_NE(detail.find(std::string("the plugin crashed (") + crash_name),
                  std::string::npos) << detail;
        EXPECT_NE(detail.find(c.where), std::string::npos) << detail;
        EXPECT_NE(report["checks"][1].at("detail").get<std::string>().find(
                      "the library crashed while loading (see entry.bind_now)"),
                  std::string::npos) << said(r);
    }
}

// A fault on a guard page is described after hundreds of guarded buffers
// have come and gone in one process (the table of live buffers holds 256):
// with thorough effort render.zero_frames and render.finite make more than
// 256, and then, in voices.independent, the plugin writes 3000 floats past
// its block once a second voice exists (voices that the check keeps on the
// heap, where no buffer was before).
TEST(ValidateChild, OverrunIsDescribedAfterManyBuffers) {
    const ProgramResult r =
        zq({"validate", fixture("overrun_busy"), "--json", "--seed", "5", "--effort", "thorough",
            "--only", "render.zero_frames,render.finite,voices.independent"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    const json report = parse_report(r);
    EXPECT_EQ(checks_with(report, "fail"), std::set<std::string>{"voices.independent"}) << said(r);
    for (const auto &check : report.value("checks", json::array()))
        if (check.at("name") == "voices.independent")
            EXPECT_NE(check.at("detail").get<std::string>().find(
                          "wrote outside its block: float 3001 after the block of "),
                      std::string::npos) << check.dump();
}

// What a plugin prints without a newline is dropped past 1 MiB, not kept:
// 64 MiB of it leave zqhost's memory about as it is with a plugin that
// prints nothing (measured beside it, as a sanitizer's runtime takes more
// of its own).
TEST(ValidateChild, LongLinesOfThePluginAreDropped) {
    const std::vector<std::string> checks = {"--json", "--seed", "5", "--only", "render.writes_all,render.deterministic"};
    std::vector<std::string> quiet_args = {"validate", fixture("ok")};
    quiet_args.insert(quiet_args.end(), checks.begin(), checks.end());
    const ProgramResult quiet = zq(quiet_args);
    std::vector<std::string> args = {"validate", fixture("long_line")};
    args.insert(args.end(), checks.begin(), checks.end());
    const ProgramResult r = zq(args);
    EXPECT_EQ(r.exit_code, 0) << said(r);
    const json report = parse_report(r);
    EXPECT_EQ(checks_with(report, "pass").size(), 2u) << said(r);
#if !defined(_WIN32)
    EXPECT_GT(r.max_rss_kb, 0);
    EXPECT_GT(quiet.max_rss_kb, 0);
    EXPECT_LT(r.max_rss_kb, quiet.max_rss_kb + 16 * 1024) << "zqhost kept the plugin's line";
#endif
}

// --- unload ---------------------------------------------------------------------------

// The library is unloaded at the end of the last child's checks, and the
// process ends, so that its static destructors and exit handlers run: a
// crash or a hang there fails `unload`, at the time limit of any check, and
// nothing else. In one process a crash there is named as the unload, not
// blamed on the last check, whether or not `unload` was selected.
TEST(ValidateUnload, CrashOrHangAtUnloadFailsTheUnload) {
    struct Case {
        const char *kind;
        std::vector<std::string> extra;
        const char *detail;
    };
    const Case cases[] = {
#if !defined(_WIN32)
        // The Windows loader catches what DllMain raises at unload.
        {"crash_destructor", {}, crash_name},
        {"crash_atexit", {}, crash_name},
#endif
        {"hang_destructor", {"--timeout", "2"}, "did not end within 2 s and was killed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<std::string> args{"validate", fixture(c.kind), "--json", "--seed", "5",
                                      "--only", "params.reset,render.writes_all,unload"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult r = zq(args);
        EXPECT_EQ(r.exit_code, 1) << said(r);
        const json report = parse_report(r);
        ASSERT_EQ(report.value("checks", json::array()).size(), 3u) << said(r);
        EXPECT_EQ(checks_with(report, "fail"), std::set<std::string>{"unload"}) << said(r);
        const json &unload = report["checks"][2];
        EXPECT_EQ(unload.at("name"), "unload");
        EXPECT_TRUE(unload.at("crashed").get<bool>());
        const std::string detail = unload.at("detail");
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
#if !defined(_WIN32)
        // A crash says so itself; a hang only through the SIGTERM handler.
        if (TORVU_HANG_REPORT_SAYS_WHERE || std::string(c.kind) != "hang_destructor")
            EXPECT_NE(detail.find("unloading the library"), std::string::npos) << detail;
#endif
        EXPECT_NE(unload.value("replay", "").find("--in-process --seed 5 --only unload"),
                  std::string::npos) << unload.dump();
    }
#if !defined(_WIN32)
    for (const char *kind : {"crash_destructor", "crash_atexit"}) {
        for (const char *only : {"render.writes_all", "render.writes_all,unload"}) {
            SCOPED_TRACE(std::string(kind) + " --in-process --only " + only);
            const ProgramResult one = zq({"validate", fixture(kind), "--in-process", "--only", only});
            EXPECT_NE(one.exit_code, 0) << said(one);
            EXPECT_NE(one.exit_code, 1) << said(one);
            EXPECT_NE(one.err.find(std::string("FAIL unload: the plugin crashed (") + crash_name),
                      std::string::npos) << said(one);
            EXPECT_NE(one.err.find("in unloading the library"), std::string::npos) << said(one);
            EXPECT_EQ(one.err.find("FAIL render"), std::string::npos) << said(one);
        }
    }
#endif
}

#if !defined(_WIN32)
// A process's state from /proc: 'Z' for a zombie, 0 when it is gone.
char process_state(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// A plugin that forks in zq_plugin_init, the fork sleeping for ever with
// the child's output open: each child ends when its checks are done,
// without waiting for its output to close, and nothing the plugin started
// is left running. Before, each child group waited the timeout and 5 s more.
TEST(ValidateChild, ForkInTheEntryPointLeavesNothingRunning) {
    ScratchDir dir;
    const std::string pids = dir.file("pids");
    ASSERT_EQ(setenv("VALIDATE_FIXTURE_PID_FILE", pids.c_str(), 1), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const ProgramResult r =
        zq({"validate", fixture("fork"), "--json", "--seed", "5", "--timeout", "30"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unsetenv("VALIDATE_FIXTURE_PID_FILE");
    EXPECT_EQ(r.exit_code, 0) << said(r);
    const json report = parse_report(r);
    EXPECT_EQ(report.value("failed", -1), 0) << said(r);
    EXPECT_EQ(report.value("checks", json::array()).size(), listed_checks().size());
    EXPECT_LT(seconds, 30.0) << "a child waited for the output its plugin's fork holds open";

    std::stringstream in(read_file(pids));
    std::vector<long> forked;
    for (long pid; in >> pid;) forked.push_back(pid);
    EXPECT_FALSE(forked.empty()) << "the fixture forked";
    // Killed with their group; the zombies of those whose parent ended
    // may wait for a reaper a while.
    for (long pid : forked) {
        char state = process_state(pid);
        for (int i = 0; i < 100 && state && state != 'Z'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            state = process_state(pid);
        }
        EXPECT_TRUE(state == 0 || state == 'Z') << "pid " << pid << " is still running";
    }
}
#endif

// --in-process runs the same checks with the same results.
TEST(ValidateChild, InProcessGivesTheSameReport) {
    const std::vector<std::string> args{"validate", fixture("zero_frames"), "--json", "--seed", "9",
                                        "--only", "render,params"};
    auto in_process = args;
    in_process.push_back("--in-process");
    const json a = parse_report(zq(args)), b = parse_report(zq(in_process));
    ASSERT_FALSE(a.value("checks", json::array()).empty());
    ASSERT_EQ(a["checks"].size(), b["checks"].size());
    for (size_t i = 0; i < a["checks"].size(); ++i) {
        EXPECT_EQ(a["checks"][i].at("name"), b["checks"][i].at("name"));
        EXPECT_EQ(a["checks"][i].at("outcome"), b["checks"][i].at("outcome"));
        if (a["checks"][i].at("name") != "perf.realtime" && a["checks"][i].at("name") != "render.tail")
            EXPECT_EQ(a["checks"][i].at("detail"), b["checks"][i].at("detail"));
    }
}

// -o writes the file only when there is a report: a library that cannot be
// loaded leaves the user's file as it was.
TEST(ValidateReport, OutputFileIsReplacedOnlyByAWholeReport) {
    ScratchDir dir;
    const std::string out = dir.file("report.txt");
    { std::ofstream(out) << "keep"; }
    const ProgramResult missing = zq({"validate", dir.file("no_such_plugin.so"), "-o", out});
    EXPECT_EQ(missing.exit_code, 3) << said(missing);
    EXPECT_EQ(read_file(out), "keep");
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"report.txt"}) << "no temporary file left";

    const ProgramResult ok = zq({"validate", fixture("ok"), "--only", "entry", "-o", out});
    EXPECT_EQ(ok.exit_code, 0) << said(ok);
    EXPECT_EQ(read_file(out).substr(0, 9), "library: ");
    EXPECT_EQ(last_line(read_file(out)), last_line(ok.out));
}

// --- strict --------------------------------------------------------------------------------

// --strict counts every warning as a failure: the counts, the exit status,
// the summary and the JSON say so; without warnings it changes nothing.
TEST(ValidateStrict, WarningsCountAsFailures) {
    struct Case {
        const char *kind;
        bool strict;
        int exit_code, passed, failed;
    };
    // params.effect warns for note_on_params; params.reset and
    // params.round_trip pass.
    const Case cases[] = {
        {"note_on_params", false, 0, 3, 0},
        {"note_on_params", true, 1, 2, 1},
        {"ok", true, 0, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.strict ? " --strict" : ""));
        std::vector<std::string> args{"validate", fixture(c.kind), "--seed", "5", "--only", "params"};
        if (c.strict) args.push_back("--strict");
        const ProgramResult text = zq(args);
        EXPECT_EQ(text.exit_code, c.exit_code) << said(text);
        EXPECT_EQ(last_line(text.out),
                  std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed")
            << said(text);
        const bool noted = text.out.find(std::to_string(c.failed) +
                                         (c.failed == 1 ? " warning counts" : " warnings count") +
                                         " as failed (--strict)") != std::string::npos;
        EXPECT_EQ(noted, c.strict) << said(text);

        args.push_back("--json");
        const ProgramResult js = zq(args);
        EXPECT_EQ(js.exit_code, c.exit_code) << said(js);
        const json report = parse_report(js);
        ASSERT_TRUE(report.contains("strict")) << said(js);
        EXPECT_EQ(report.at("strict").get<bool>(), c.strict);
        EXPECT_EQ(report.value("passed", -1), c.passed);
        EXPECT_EQ(report.value("failed", -1), c.failed);
        EXPECT_EQ(report.value("first_failure", "?"), c.failed ? "params.effect" : "");
        // The check itself still warned; only the counting changed.
        EXPECT_EQ(checks_with(report, "fail"), std::set<std::string>{});
        EXPECT_EQ(checks_with(report, "warn").count("params.effect"),
                  std::string(c.kind) == "note_on_params" ? 1u : 0u);
    }
}

// --- selecting and explaining ------------------------------------------------------------

TEST(ValidateOnly, FamilyPrefixesSelectTheirChecks) {
    const std::vector<std::string> all = listed_checks();
    auto family_of = [](const std::string &n) { return n.substr(0, n.find('.')); };
    struct Case {
        std::string only;
        std::set<std::string> families;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"render", {"render"}, {}},
        {"voices,entry", {"voices", "entry"}, {}},
        {"records.", {"records"}, {}},
        {"prepare,render.finite", {"prepare"}, {"render.finite"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.only);
        const ProgramResult r = zq({"validate", fixture("ok"), "--json", "--effort", "quick", "--only", c.only});
        EXPECT_EQ(r.exit_code, 0) << said(r);
        std::vector<std::string> expect, got;
        for (const auto &n : all)
            if (c.families.count(family_of(n)) || c.names.count(n)) expect.push_back(n);
        for (const auto &check : parse_report(r).value("checks", json::array()))
            got.push_back(check.at("name"));
        EXPECT_FALSE(expect.empty());
        EXPECT_EQ(got, expect) << "the selected checks, in the listed order";
    }
}

TEST(ValidateExplain, SaysWhatACheckDoes) {
    for (const std::string &name : listed_checks()) {
        const ProgramResult r = zq({"validate", "--explain", name});
        EXPECT_EQ(r.exit_code, 0) << said(r);
        EXPECT_EQ(r.out.substr(0, name.size() + 2), name + " (") << said(r);
        EXPECT_NE(r.out.find("rule: "), std::string::npos) << said(r);
        EXPECT_GT(r.out.size(), name.size() + 120) << "an explanation beyond the rule\n" << said(r);
    }
    const ProgramResult unknown = zq({"validate", "--explain", "render.nothing"});
    EXPECT_EQ(unknown.exit_code, 2) << said(unknown);
}

// --- seeds replay ---------------------------------------------------------------

// The shared-state fixture fails where its voices first collide, which
// depends on the random notes and block sizes: the same seed reports the same
// place, another seed (almost surely) another.
TEST(ValidateSeed, ReplaysTheSameFailure) {
    auto detail = [](const std::string &seed) {
        const ProgramResult r = zq({"validate", fixture("global_state"), "--json", "--seed", seed,
                                    "--only", "voices.independent"});
        EXPECT_EQ(r.exit_code, 1) << said(r);
        const json report = parse_report(r);
        EXPECT_EQ(report.value("checks", json::array()).size(), 1u) << "--only runs one check";
        return report.value("checks", json::array()).empty()
                   ? std::string()
                   : report["checks"][0].at("detail").get<std::string>();
    };
    const std::string first = detail("1234"), again = detail("1234");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, again);
    std::set<std::string> others;
    for (const char *s : {"1", "2", "3"}) others.insert(detail(s));
    others.insert(first);
    EXPECT_GT(others.size(), 1u) << "the seed changes what is rendered";
}

// Without --seed a run picks one and prints it, so it can be replayed.
TEST(ValidateSeed, ChosenSeedIsReported) {
    const ProgramResult r = zq({"validate", fixture("ok"), "--json", "--effort", "quick",
                                "--only", "render.deterministic"});
    EXPECT_EQ(r.exit_code, 0) << said(r);
    const json report = parse_report(r);
    ASSERT_TRUE(report.contains("seed")) << said(r);
    const std::string seed = std::to_string(report["seed"].get<uint64_t>());
    const ProgramResult text = zq({"validate", fixture("ok"), "--effort", "quick", "--only",
                                   "render.deterministic", "--seed", seed});
    EXPECT_NE(text.out.find("seed " + seed + ","), std::string::npos) << said(text);
}

// The default seed is fixed: the same command gives the same report.
// `--seed random` draws a new one each time and prints it.
TEST(ValidateSeed, DefaultIsFixedRandomIsDrawn) {
    auto run = [](std::vector<std::string> extra) {
        std::vector<std::string> args{"validate", fixture("global_state"), "--json", "--only",
                                      "voices.independent,render.deterministic"};
        args.insert(args.end(), extra.begin(), extra.end());
        return parse_report(zq(args));
    };
    const json a = run({}), b = run({});
    ASSERT_EQ(a.value("checks", json::array()).size(), 2u);
    EXPECT_EQ(a.at("seed"), b.at("seed"));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(a["checks"][i].at("detail"), b["checks"][i].at("detail"));
    std::set<uint64_t> drawn;
    for (int i = 0; i < 3; ++i) drawn.insert(run({"--seed", "random"}).value("seed", uint64_t(0)));
    EXPECT_GT(drawn.size(), 1u);
    const ProgramResult text = zq({"validate", fixture("ok"), "--seed", "random", "--only", "entry.index0"});
    EXPECT_NE(text.out.find("seed "), std::string::npos) << said(text);
}

// --- usage ------------------------------------------------------------------------

TEST(ValidateUsage, BadCommandLinesExit2) {
    const std::string lib = fixture("ok");
    const std::vector<std::vector<std::string>> cases = {
        {"validate"},
        {"validate", lib, "--effort", "extreme"},
        {"validate", lib, "--only", "render.no_such_check"},
        {"validate", lib, "--seed", "many"},
        {"validate", lib, "--seed", "-3"},
        {"validate", lib, "--seed", "99999999999999999999"},
        {"validate", lib, "--only", "rend"},
        {"validate", lib, "--timeout", "0"},
        {"validate", lib, "--timeout", "nan"},
        {"validate", lib, "--bogus"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProgramResult r = zq(args);
        EXPECT_EQ(r.exit_code, 2) << said(r);
        EXPECT_NE(r.err, "") << said(r);
        EXPECT_EQ(r.out.find("passed,"), std::string::npos) << "no report on a usage error";
    }
}

// Plugin strings reach the terminal with their control characters shown,
// and the JSON report with them escaped and the UTF-8 kept.
TEST(ValidateReport, PluginStringsShownSafely) {
    const std::vector<std::string> args{"validate", ZQHOST_ODD_NAMES_PATH, "--effort", "quick",
                                        "--only", "descriptor.fields"};
    const ProgramResult text = zq(args);
    EXPECT_NE(text.out.find("(odd\\x09name\\x1B[31m)"), std::string::npos) << said(text);
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << said(text);

    auto json_args = args;
    json_args.push_back("--json");
    const json j = parse_report(zq(json_args));
    EXPECT_EQ(j.value("name", ""), "odd\tname\x1b[31m");
    EXPECT_EQ(j.value("id", ""), "odd\"id\\x");
}

}  // namespace
}  // namespace zqhost_test
