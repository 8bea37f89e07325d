// A generator's refused settings: what is wrong and with which setting, for
// a caller to name in its own words, and a message that names the setting
// as the generator holds it, never by a command-line flag.
#include <batch/batch_plan.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace torvu::host;
using Fault = BatchSweepError::Fault;

// The order matters: the message for an unknown parameter lists these names as given here, not
// sorted.
const std::vector<std::string> params{"freq_2", "fm", "cutoff"};

TEST(SweepErrors, SayWhatAndWhich) {
    // Besides fault and mod, a refusal fills only the fields that belong to it. The others are
    // expected empty or 0, so a caller can't pick up a stale value.
    struct Case {
        const char *label;
        BatchGenerator g;
        Fault fault;
        bool mod;
        std::string name, known;
        double seconds;
        uint64_t random_count;
        std::string message;  // exactly
    };
    // Each generator has a single fault, with everything else left at its defaults, so the order
    // in which settings are checked doesn't decide the result.
    BatchGenerator twice_param, twice_mod, range, range_mod, unknown, short_notes, endless, many;
    twice_param.params = {{"fm", parse_sweep("0", "fm")}, {"fm", parse_sweep("1", "fm")}};
    twice_mod.mods = {{"detune", parse_sweep("0", "d")}, {"detune", parse_sweep("1", "d")}};
    range.params = {{"fm", parse_sweep("0:1", "fm")}};
    range_mod.mods = {{"detune", parse_sweep("0:1", "d")}};
    // Random jobs may draw from a range without a count, so "0:1" is allowed here and the unknown
    // name is the only thing left to refuse.
    unknown.random_count = 2;
    unknown.params = {{"fm2", parse_sweep("0:1", "fm2")}};
    short_notes.seconds = 0.0005;
    endless.seconds = 700;
    many.random_count = batch_max_jobs + 1;
    const char *grid_only = "a range without a count is drawn from only by random jobs; for a grid give LOW:HIGH:COUNT";
    const Case cases[] = {
        {"a parameter twice", twice_param, Fault::repeated, false, "fm", "", 0, 0, "parameter fm is given twice"},
        {"a modulation input twice", twice_mod, Fault::repeated, true, "detune", "", 0, 0,
         "modulation input detune is given twice"},
        {"a range in a grid", range, Fault::range_in_grid, false, "fm", "", 0, 0, std::string("parameter fm: ") + grid_only},
        {"a modulation range in a grid", range_mod, Fault::range_in_grid, true, "detune", "", 0, 0,
         std::string("modulation input detune: ") + grid_only},
        {"no such parameter", unknown, Fault::unknown_param, false, "fm2", "freq_2, fm, cutoff", 0, 0,
         "parameter fm2: the plugin has no such parameter (it has: freq_2, fm, cutoff)"},
        {"notes too short", short_notes, Fault::seconds, false, "", "", 0.0005, 0,
         "the notes are held for 0.0005 seconds; it must be 0.001..600"},
        {"notes too long", endless, Fault::seconds, false, "", "", 700, 0,
         "the notes are held for 700 seconds; it must be 0.001..600"},
        {"too many random jobs", many, Fault::random_count, false, "", "", 0, batch_max_jobs + 1,
         "1000001 random jobs: at most 1000000 jobs in one batch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            generate_jobs(c.g, params);
            ADD_FAILURE() << "accepted";
        } catch (const BatchSweepError &e) {
            EXPECT_EQ(e.fault, c.fault);
            EXPECT_EQ(e.mod, c.mod);
            EXPECT_EQ(e.name, c.name);
            EXPECT_EQ(e.known, c.known);
            // Comparing doubles exactly works because the error carries the setting as it was
            // given, not a computed value.
            EXPECT_EQ(e.seconds, c.seconds);
            EXPECT_EQ(e.random_count, c.random_count);
            // One side is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// What the generator refuses without a setting to blame is a plain
// BatchSpecError.
TEST(SweepErrors, GridsTooLargeAreNoSettingsFault) {
    // The grid is the product of its sweeps: 128 notes * 127 velocities * 100 values of fm =
    // 1625600 jobs, over the limit of 1000000. Each sweep is acceptable alone, and notes by
    // velocities make only 16256, so no one setting can be named.
    BatchGenerator big;
    big.notes = parse_whole_sweep("0:127", "n", 0, 127);
    big.velocities = parse_whole_sweep("1:127", "v", 1, 127);
    big.params = {{"fm", parse_sweep("0:1:100", "fm")}};
    try {
        generate_jobs(big, params);
        ADD_FAILURE() << "accepted";
    } catch (const BatchSweepError &e) {
        // Handlers are tried in order, so the one for a blamed setting stands first. Behind the
        // more general one it could not tell the two kinds of error apart.
        ADD_FAILURE() << "blamed on a setting: " << e.what();
    } catch (const BatchSpecError &e) {
        EXPECT_EQ(std::string(e.what()), "the grid holds more than 1000000 jobs");
    }
}

}  // namespace
