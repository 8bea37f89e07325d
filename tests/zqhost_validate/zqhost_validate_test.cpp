// `zqhost validate`, run as a user runs it: our two plugins pass, and each
// broken fixture fails exactly the check that its fault breaks.
#include "run_program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zqhost_test {
namespace {

using nlohmann::json;

const std::string zqhost = ZQHOST_PATH;

std::string fixture(const std::string &kind) {
    return std::string(VALIDATE_FIXTURE_DIR) + "/validate_fixture_" + kind + VALIDATE_FIXTURE_SUFFIX;
}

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
    EXPECT_EQ(last_line(text.out), std::to_string(all.size()) + " passed, 0 failed") << said(text);
    EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << said(text);

    const ProgramResult js = zq({"validate", GetParam().path, "--seed", "11", "--json"});
    EXPECT_EQ(js.exit_code, 0) << said(js);
    const json report = parse_report(js);
    ASSERT_TRUE(report.contains("checks")) << said(js);
    std::vector<std::string> names;
    for (const auto &c : report["checks"]) names.push_back(c.at("name"));
    EXPECT_EQ(names, all) << "every check runs, in the listed order";
    EXPECT_EQ(checks_with(report, "fail"), std::set<std::string>{});
    EXPECT_EQ(checks_with(report, "skip"), std::set<std::string>{});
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
    const char *detail;           // a word the first failure's reason must contain
};

void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.kind; }

const FixtureCase fixture_cases[] = {
    {"ok", {}, ""},
    {"overrun", {"render.no_overrun"}, "after the block"},
    {"unwritten", {"render.writes_all"}, "unwritten"},
    {"index1", {"entry.other_indices"}, "index 1"},
    {"nan", {"render.finite"}, "nan"},
    {"global_state", {"voices.independent"}, "interleaved"},
    {"missing_slot", {"descriptor.required_slots"}, "note_on"},
    {"round_trip", {"params.round_trip"}, "read back"},
    {"stray_export", {"exports.entry_only"}, "validate_fixture_triangle"},
    {"zero_frames", {"render.zero_frames"}, "zero-frame"},
    {"head_state", {"records.heads"}, "byte 16"},
    // Without an entry point there is none in the export table either.
    {"no_entry", {"entry.index0", "exports.entry_only"}, "zq_plugin_init"},
    // Not released twice: the run goes on with the one descriptor.
    {"singleton", {"entry.independent"}, "same descriptor"},
#if !defined(_WIN32)
    {"lazy_only", {"entry.bind_now"}, "validate_fixture_undefined_function"},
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
    for (const auto &check : report.value("checks", json::array())) {
        if (check.at("outcome") != "fail") continue;
        if (check.at("name") == *c.fails.begin())
            EXPECT_NE(check.at("detail").get<std::string>().find(c.detail), std::string::npos)
                << check.dump();
        EXPECT_EQ(check.at("seed"), 5);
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

// --- usage ------------------------------------------------------------------------

TEST(ValidateUsage, BadCommandLinesExit2) {
    const std::string lib = fixture("ok");
    const std::vector<std::vector<std::string>> cases = {
        {"validate"},
        {"validate", lib, "--effort", "extreme"},
        {"validate", lib, "--only", "render.no_such_check"},
        {"validate", lib, "--seed", "many"},
        {"validate", lib, "--seed", "-3"},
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
