// zqhost batch names the option a refused sweep came from, in every build:
// the whole line on stderr, exactly, and exit status 2; and what it shows
// of a jobs file's own text is quoted, printable and short.
#include "run_program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace zqhost_test {
namespace {

const std::string zqhost = ZQHOST_PATH;
const std::string osc = TORVU_OSC_VOICE_1B_PATH;

TEST(BatchMessages, RefusedSweepsNameTheirOption) {
    // The args follow "batch", the plugin and --list. The line leaves out the "zqhost: error: "
    // prefix and the final newline, which the loop adds.
    struct Case {
        std::vector<std::string> args;
        std::string line;  // stderr, exactly
    };
    // Shared by --param and --mod: LOW:HIGH alone has no count to step a grid by, so it is
    // accepted only along with --random.
    const std::string grid_only = ": a range without a count is drawn from by --random; for a grid give LOW:HIGH:COUNT";
    // Where a case also passes --random, it gets past the grid rule so that another check answers:
    // fm2=0:1 with --random 2 fails on the unknown name, not on the missing count.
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
        // Nothing may reach stdout, so a refused sweep leaves no partial listing behind.
        EXPECT_EQ(r.out, "");
    }
}

TEST(BatchMessages, AJobsFilesOwnTextIsQuotedAndCut) {
    // The name is spliced into the file between JSON quotes, so it must already be escaped as the
    // case needs it.
    struct Case {
        const char *label;
        std::string name;  // the job's "name", as the file's bytes hold it (JSON escapes and all)
        int exit_code;
        std::string line;  // stderr after "zqhost: error: " ("JOBS: " too for a fault the reader finds)
    };
    // 60 * 2^20 is 62,914,560 bytes, and ".wav" makes it the 62,914,564 that the message reports.
    // Only the first 200 bytes are shown, followed by an ellipsis in UTF-8.
    const std::string huge(size_t(60) << 20, 'n');
    // Names that parse but break a rule exit with 2, while a file the JSON reader rejects exits
    // with 3. The bad byte is at column 12 because [{"name": " takes up the first 11, so changing
    // the text written below shifts that number.
    const Case cases[] = {
        {"nul", "a\\u0000b.wav", 2, "job 0: \"name\" \"a\\x00b.wav\": the name holds a control character"},
        {"esc", "\\u001b[31mred.wav", 2, "job 0: \"name\" \"\\x1B[31mred.wav\": the name holds a control character"},
        {"60_mb", huge + ".wav", 2,
         "job 0: \"name\" \"" + huge.substr(0, 200) + "\xE2\x80\xA6\" (62,914,564 bytes): the name is 62914564 bytes "
         "long; at most 255"},
        {"invalid_utf8", "\xFF.wav", 3,
         "JOBS: not a valid JSON file: parse error at line 1, column 12: syntax error while parsing value - invalid "
         "string: ill-formed UTF-8 byte; last read: '\"\\xFF'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string jobs = dir.file("jobs.json");
        // Written by hand rather than through the JSON library, so that the escapes and the
        // invalid byte reach the file unchanged. The temporary stream closes at the end of the
        // statement, before the program reads the file.
        std::ofstream(jobs, std::ios::binary) << "[{\"name\": \"" << c.name << "\", \"note\": 60}]";
        const ProgramResult r = run_program(zqhost, {"batch", osc, jobs, "--list"});
        EXPECT_EQ(r.exit_code, c.exit_code);
        std::string line = c.line;
        // Swaps just the four letters of the placeholder for the path, which is known only once
        // the scratch folder exists, and keeps the colon after it.
        if (line.rfind("JOBS: ", 0) == 0) line.replace(0, 4, jobs);
        EXPECT_EQ(r.err, "zqhost: error: " + line + "\n") << r.err.substr(0, 1000);
        // Holds for the 60 MB name too: the message must not grow with the text it quotes.
        EXPECT_LT(r.err.size(), 1000u);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace zqhost_test
