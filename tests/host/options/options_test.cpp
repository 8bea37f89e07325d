// The option values' parsers: each refusal starts with the name its caller
// gave and no other (the library names no command-line flag of its own),
// and what they accept is read as written.
#include <options/option_values.h>
#include <options/sweeps.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace torvu::host;

// Turns the outcome of a parse into text: the message of the UsageError that f throws, or
// "(accepted)" when f returns. An input that is wrongly accepted thus shows up as an ordinary
// mismatch of strings. An exception of another type is not caught here and fails the test that
// called.
std::string refusal(const std::function<void()> &f) {
    try {
        f();
    } catch (const UsageError &e) {
        // The message is copied into the returned string while the exception still exists; a bare
        // pointer from what() would dangle after the handler.
        return e.what();
    }
    return "(accepted)";
}

TEST(Options, RefusalsNameWhatTheCallerGave) {
    // Each parse closes over both the input and the caller's name for it, so parsers with
    // different signatures and results fit in one table.
    struct Case {
        const char *label;
        std::function<void()> parse;
        std::string message;  // exactly
    };
    // A parser that has read part of its input adds that part to the caller's name: "fm=inf" under
    // "param" is refused as "param fm", and "7=fm:a:1" under "controller" as "controller 7 low".
    const Case cases[] = {
        {"number", [] { parse_number("x", "level"); }, "level: 'x' is not a finite number"},
        {"float", [] { parse_float("1e39", "level"); }, "level: '1e39' is beyond the range of a 32-bit float"},
        {"assignment", [] { parse_assignment("fm", "param"); }, "param: expected NAME=VALUE, got 'fm'"},
        {"assignment value", [] { parse_assignment("fm=inf", "param"); }, "param fm: 'inf' is not a finite number"},
        {"automation point", [] { parse_automation("fm=1", "ramp"); },
         "ramp fm: expected TIME:VALUE points separated by commas, got '1'"},
        {"automation time", [] { parse_automation("fm=-1:0", "ramp"); }, "ramp fm: time -1 is negative"},
        {"automation order", [] { parse_automation("fm=1:0,0.5:1", "ramp"); },
         "ramp fm: times must not go backwards (0.5)"},
        {"controller number", [] { parse_control("128=fm", "controller"); },
         "controller: controller number must be 0..127, got '128'"},
        {"controller target", [] { parse_control("7=fm:0", "controller"); },
         "controller 7: expected NAME or NAME:LOW:HIGH, got 'fm:0'"},
        {"controller low", [] { parse_control("7=fm:a:1", "controller"); }, "controller 7 low: 'a' is not a finite number"},
        {"picture size", [] { parse_picture_size("100x100", "size", 320, 240); },
         "size must be WIDTHxHEIGHT, at least 320x240 and at most 8192x8192, not '100x100'"},
        {"picture width", [] { parse_picture_size("wx300", "size", 320, 240); }, "size width: 'w' is not a finite number"},
        {"whole", [] { whole_option("-1", "count", 0, 9); }, "count must be a whole number 0..9, not '-1'"},
        {"whole past the end", [] { whole_option("10", "count", 0, 9); }, "count must be a whole number 0..9, not '10'"},
        {"whole with a space", [] { whole_option(" 1", "count", 0, 9); }, "count must be a whole number 0..9, not ' 1'"},
        {"sweep value", [] { parse_sweep("0,x", "fm"); }, "fm: 'x' is not a finite number"},
        {"sweep with a space", [] { parse_sweep(" 1", "fm"); }, "fm: ' 1' is not a finite number"},
        {"sweep low", [] { parse_sweep("a:1", "fm"); }, "fm low: 'a' is not a finite number"},
        {"sweep count", [] { parse_sweep("0:1:0", "fm"); }, "fm: the count in '0:1:0' must be a whole number 1..1000000"},
        {"sweep shape", [] { parse_sweep("0:1,2", "fm"); },
         "fm: expected V, V1,V2,..., LOW:HIGH:COUNT or LOW:HIGH, got '0:1,2'"},
        {"sweep too long", [] { parse_sweep("0:1:1000000,2", "fm"); }, "fm: more than 1000000 values"},
        {"whole sweep range", [] { parse_whole_sweep("100:130", "notes", 0, 127); }, "notes: '130' is not a whole number 0..127"},
        {"whole sweep step", [] { parse_whole_sweep("1:9:0", "notes", 0, 127); },
         "notes: the step in '1:9:0' must be a whole number from 1"},
        {"whole sweep backwards", [] { parse_whole_sweep("9:1", "notes", 0, 127); },
         "notes: '9:1' runs backwards (FIRST:LAST:STEP with FIRST <= LAST)"},
        {"whole sweep too long",  // 32 x 128 notes, and one more
         [] {
             // The leading "0" is the one value too many: 1 + 32 * 128 = 4097. The ranges are all
             // the same, so the limit counts repeated values too.
             std::string t = "0";
             for (int i = 0; i < 32; ++i) t += ",0:127";
             parse_whole_sweep(t, "notes", 0, 127);
         },
         "notes: more than 4096 values"},
        {"named sweep", [] { named_sweep("=1", "setting"); }, "setting: expected NAME=VALUES, got '=1'"},
        {"named sweep values", [] { named_sweep("fm=1:2:x", "setting"); }, "setting fm count: 'x' is not a finite number"},
        {"named sweep at the first '='", [] { named_sweep("fm=0=1", "setting"); },
         "setting fm: '0=1' is not a finite number"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto &c : cases) EXPECT_EQ(refusal(c.parse), c.message) << c.label;
}

TEST(Options, ReadWhatIsWritten) {
    const NamedAutomation a = parse_automation("cutoff=0:0.25,1.5:1", "a");
    EXPECT_EQ(a.name, "cutoff");
    EXPECT_EQ(a.points, (std::vector<std::pair<double, float>>{{0.0, 0.25f}, {1.5, 1.0f}}));
    const NamedControl c = parse_control("74=cutoff:0.2:0.9", "c");
    EXPECT_EQ(c.number, 74);
    EXPECT_EQ(c.name, "cutoff");
    // The comparison has no tolerance: 0.2 has no exact binary form, so the parser must arrive at
    // the same float as the literal.
    EXPECT_EQ(c.low, 0.2f);
    EXPECT_EQ(c.high, 0.9f);
    EXPECT_EQ(parse_picture_size("640x480", "s", 320, 240), (std::pair<int, int>{640, 480}));

    struct Whole {
        const char *text;
        uint64_t min, max, value;
    };
    // Both bounds are inclusive, as 0 in 0..9 and 1000000 in 1..1000000 show, and leading zeros
    // are accepted.
    for (const Whole w : {Whole{"0", 0, 9, 0}, Whole{"007", 0, 9, 7}, Whole{"18446744073709551615", 0, UINT64_MAX, UINT64_MAX},
                          Whole{"1000000", 1, 1000000, 1000000}})
        EXPECT_EQ(whole_option(w.text, "n", w.min, w.max), w.value) << w.text;
    // One more than UINT64_MAX. Arithmetic that wrapped would give 0, which lies inside the range,
    // so the overflow itself has to be noticed.
    EXPECT_EQ(refusal([] { whole_option("18446744073709551616", "n", 0, UINT64_MAX); }),
              "n must be a whole number 0..18446744073709551615, not '18446744073709551616'");

    // In LOW:HIGH:COUNT the count includes both ends: 0:1:3 gives 0, 0.5 and 1, and the single
    // value 7 follows in the order written.
    const auto [name, sweep] = named_sweep("fm=0:1:3,7", "p");
    EXPECT_EQ(name, "fm");
    EXPECT_EQ(sweep.values, (std::vector<float>{0.0f, 0.5f, 1.0f, 7.0f}));
    EXPECT_FALSE(sweep.range);
    // LOW:HIGH without a count gives no values, only the two ends with range set, so code that
    // uses a Sweep has to look at range before it relies on values.
    const Sweep r = parse_sweep("-1:2", "r");
    EXPECT_TRUE(r.range);
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(r.low, -1.0f);
    EXPECT_EQ(r.high, 2.0f);
    // Here the third number is a step, not a count as in parse_sweep: 36:60:12 gives 36, 48 and
    // 60, with the last value included. 127 is the highest value allowed.
    EXPECT_EQ(parse_whole_sweep("36:60:12,127", "n", 0, 127), (std::vector<int>{36, 48, 60, 127}));
}

}  // namespace
