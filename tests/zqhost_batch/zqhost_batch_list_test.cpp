// zqhost batch --list, in every build: the jobs a batch would render, one
// JSON line each, the same for the same seed, and a shard the very lines of
// the whole batch.
#include "run_program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace zqhost_test {
namespace {

const std::string zqhost = ZQHOST_PATH;
const std::string osc = TORVU_OSC_VOICE_1B_PATH;

// Splits on newlines as getline does: the newline that ends the last line adds no empty entry, and
// empty text gives an empty vector, so the size is the number of lines printed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// No jobs file is passed, so the jobs come from the sweep options in extra alone. The exit code is
// left to the caller to check.
ProgramResult list(std::vector<std::string> extra) {
    std::vector<std::string> args{"batch", osc, "--list"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(zqhost, args);
}

TEST(BatchList, RandomJobsFollowTheSeed) {
    const ProgramResult a = list({"--random", "20", "--seed", "5", "--notes", "36:84:12", "--param", "fm=0.2:0.4"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    const auto lines = lines_of(a.out);
    ASSERT_EQ(lines.size(), 20u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        // The index counts from 0 over the whole batch. A shard keeps these numbers, since its
        // lines are compared with the full listing as text below.
        EXPECT_EQ(j["index"], i);
        EXPECT_EQ(j["seed"], 5);
        EXPECT_GE(j["params"]["fm"].get<double>(), 0.2);
        EXPECT_LE(j["params"]["fm"].get<double>(), 0.4);
        // Only fm is given a range, yet a random job lists a value for all eight parameters of
        // this plugin.
        EXPECT_EQ(j["params"].size(), 8u) << "every parameter";
    }
    EXPECT_EQ(list({"--random", "20", "--seed", "5", "--notes", "36:84:12", "--param", "fm=0.2:0.4"}).out, a.out);
    EXPECT_NE(list({"--random", "20", "--seed", "6", "--notes", "36:84:12", "--param", "fm=0.2:0.4"}).out, a.out);
    const ProgramResult shard =
        list({"--random", "20", "--seed", "5", "--notes", "36:84:12", "--param", "fm=0.2:0.4", "--shard", "1/3"});
    ASSERT_EQ(shard.exit_code, 0) << shard.err;
    std::vector<std::string> expected;
    // Shards count from 0, so 1/3 takes jobs 1, 4, 7 and so on up to 19, which is 7 of the 20.
    for (size_t i = 1; i < lines.size(); i += 3) expected.push_back(lines[i]);
    EXPECT_EQ(lines_of(shard.out), expected);
}

TEST(BatchList, GridOfNotesVelocitiesAndSettings) {
    const ProgramResult r = list({"--notes", "36:96:12", "--velocities", "1,127", "--param", "fm=0:1:5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    // Ranges include their upper end: 36:96:12 gives the six notes 36, 48, 60, 72, 84 and 96, and
    // 0:1:5 gives five values of fm, so 60 jobs with the two velocities.
    ASSERT_EQ(lines.size(), 6u * 2u * 5u);
    const auto last = nlohmann::json::parse(lines.back());
    // The last of 60 jobs has index 59, padded to five digits, and the top value of each sweep.
    EXPECT_EQ(last["file"], "00059_n96_v127_fm1.wav");
    EXPECT_EQ(last["notes"], nlohmann::json::parse("[96]"));
}

TEST(BatchList, RenderingNeedsTheRenderBuild) {
    if (ZQHOST_RENDER_BUILT) GTEST_SKIP() << "this build renders";
    ScratchDir dir;
    // Without --list this asks for a real render, which a build without the renderer must refuse.
    const ProgramResult r = run_program(zqhost, {"batch", osc, "--notes", "60", "-o", dir.file("out")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("build with render"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zqhost_test
