// zqhost batch names the option a refused sweep came from, in every build:
// the whole line on stderr, exactly, and exit status 2.
#include "run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zqhost_test {
namespace {

const std::string zqhost = ZQHOST_PATH;
const std::string osc = TORVU_OSC_VOICE_1B_PATH;

TEST(BatchMessages, RefusedSweepsNameTheirOption) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // stderr, exactly
    };
    const std::string grid_only = ": a range without a count is drawn from by --random; for a grid give LOW:HIGH:COUNT";
    const Case cases[] = {
        {{"--param", "fm=0", "--param", "fm=1"}, "--param fm is given twice"},
        {{"--mod", "detune=0", "--mod", "detune=1"}, "--mod detune is given twice"},
        {{"--param", "fm=0:1"}, "--param fm" + grid_only},
        {{"--mod", "detune=0:1"}, "--mod detune" + grid_only},
        {{"--random", "2", "--param", "fm2=0:1"},
         "--param fm2: the plugin has no such parameter (it has: freq_2, fm, phase_rand, cutoff, res, vsync_off, "
         "flt_off, color)"},
        {{"--random", "2000000"}, "--random must be a whole number 1..1000000, not '2000000'"},
        {{"--random", "3", "--seed", "-1"}, "--seed must be a whole number 0..18446744073709551615, not '-1'"},
        {{"--param", "fm=nan"}, "--param fm: 'nan' is not a finite number"},
        {{"--param", "=3"}, "--param: expected NAME=VALUES, got '=3'"},
        {{"--mod", "detune=0:1:0"}, "--mod detune: the count in '0:1:0' must be a whole number 1..1000000"},
        {{"--notes", "100:130"}, "--notes: '130' is not a whole number 0..127"},
        {{"--velocities", "9:1"}, "--velocities: '9:1' runs backwards (FIRST:LAST:STEP with FIRST <= LAST)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"batch", osc, "--list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = run_program(zqhost, args);
        EXPECT_EQ(r.exit_code, 2) << c.line;
        EXPECT_EQ(r.err, "zqhost: error: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace zqhost_test
