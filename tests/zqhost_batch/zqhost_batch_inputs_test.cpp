// zqhost batch and the files its jobs name, in every build: a job's MIDI
// file that is not a regular file (a device that never ends, a FIFO with
// no writer, a device that holds nothing) is refused before anything is
// read or rendered, in --list and in a real batch alike; a jobs file of
// 200,000 parameters is refused at once. This program runs under a short
// ctest timeout: a batch that reads such a file, or waits on it, runs past it.
#include "run_program.h"

#include <batch/sha256.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace zqhost_test {
namespace {

const std::string zqhost = ZQHOST_PATH;
const std::string osc = TORVU_OSC_VOICE_1B_PATH;

void write_text(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

struct Input {
    const char *label;
    std::string path;  // "fifo": a FIFO made in the test's folder
    const char *kind;  // as the message names it
    const char *shown = nullptr;  // the path as the message quotes it, when not plain "PATH"
};

void PrintTo(const Input &c, std::ostream *os) { *os << c.label; }

const Input inputs[] = {
#if defined(_WIN32)
    {"nul_device", "\\\\.\\NUL", "a character device", "\"\\\\\\\\.\\\\NUL\""},
#else
    {"dev_zero", "/dev/zero", "a character device"},
    {"fifo_without_writer", "fifo", "a FIFO"},
    {"dev_null", "/dev/null", "a character device"},
#endif
};

class BatchInputs : public ::testing::TestWithParam<Input> {};

TEST_P(BatchInputs, ANonRegularMidiFileIsRefusedWithItsJob) {
    const Input &c = GetParam();
    ScratchDir dir;
    std::string path = c.path;
#if !defined(_WIN32)
    if (path == "fifo") {
        path = dir.file("fifo");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
#endif
    // A regular MIDI file first (any bytes will do for --list), then the odd one.
    write_text(dir.file("a.mid"), "MThd");
    nlohmann::json jobs = nlohmann::json::array();
    jobs.push_back({{"name", "a.wav"}, {"midi", dir.file("a.mid")}});
    jobs.push_back({{"name", "b.wav"}, {"midi", path}});
    write_text(dir.file("jobs.json"), jobs.dump());
    for (const bool list : {true, false}) {
        SCOPED_TRACE(list ? "--list" : "a real batch");
        std::vector<std::string> args{"batch", osc, dir.file("jobs.json")};
        if (list) args.push_back("--list");
        else args.insert(args.end(), {"-o", dir.file("out")});
        const ProgramResult r = run_program(zqhost, args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        const std::string shown = c.shown ? c.shown : "\"" + path + "\"";
        EXPECT_EQ(r.err, "zqhost: error: job 1: \"midi\" " + shown + " is " + c.kind + ", not a regular file\n");
        EXPECT_EQ(r.out, "") << "refused before any job is listed";
        EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << "refused before anything is made";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchInputs, ::testing::ValuesIn(inputs),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(BatchInputs, ListedMidiFilesCarryTheirDigest) {
    ScratchDir dir;
    write_text(dir.file("a.mid"), "MThd and more");
    write_text(dir.file("jobs.json"), R"([{"name": "a.wav", "midi": "a.mid"}, {"name": "b.wav", "midi": "a.mid"},
                                          {"name": "c.wav", "midi": "missing.mid"}])");
    const ProgramResult r = run_program(zqhost, {"batch", osc, dir.file("jobs.json"), "--list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    torvu::host::FileDigest d;
    ASSERT_TRUE(torvu::host::digest_file(dir.file("a.mid"), d));
    std::stringstream lines(r.out);
    std::vector<nlohmann::json> got;
    for (std::string l; std::getline(lines, l);) got.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["midi_sha256"], d.sha256);
    EXPECT_EQ(got[1]["midi_sha256"], d.sha256);
    EXPECT_EQ(got[2]["midi_sha256"], "") << "a missing file is the render's to report";
}

TEST(BatchInputs, TwoHundredThousandParamsAreRefusedAtOnce) {
    ScratchDir dir;
    std::string params;
    for (int i = 0; i < 200000; ++i) params += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": 0.5";
    write_text(dir.file("jobs.json"), "[{\"name\": \"a.wav\", \"note\": 60, \"params\": {" + params + "}}]");
    for (const char *mode : {"--list", "-o"}) {
        std::vector<std::string> args{"batch", osc, dir.file("jobs.json"), mode};
        if (std::string(mode) == "-o") args.push_back(dir.file("out"));
        const ProgramResult r = run_program(zqhost, args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.err, "zqhost: error: " + dir.file("jobs.json") +
                             ": job 0: \"params\" sets 200000 names; at most 4096 (no plugin has more parameters)\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
}

}  // namespace
}  // namespace zqhost_test
