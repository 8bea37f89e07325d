// The batch jobs: the jobs file reader's checks, output names, sweeps, the
// grid and the random draws, the manifest's settings and its match, and
// SHA-256 against published digests.
#include <batch/batch_plan.h>
#include <batch/sha256.h>
#include <common/text_out.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace torvu::host;

// ------------------------------------------------------------ MIDI inputs

// A job's MIDI file is read for its render only when it is still the file
// the batch was planned with: what was put at its name since (a FIFO, which
// would never end; another file; new bytes in the same file) fails the job
// at once, and nothing is read by the name again.
TEST(PlannedMidi, OnlyTheFilePlannedIsRead) {
    namespace fs = std::filesystem;
    // The process's test seed and the address of this stack variable go into the folder's name,
    // which makes it unlikely that two runs on one machine share a folder and disturb each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("planned_midi_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(&dir)));
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next step looks at it. Binary mode keeps them as given on platforms that translate line
    // ends.
    const auto write = [](const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; };
    const std::string song = "MThd and some bytes of a song";
    // The change is a plain function pointer, so the lambdas in the table capture nothing and get
    // the song's path and the folder as arguments.
    struct Case {
        const char *label;
        void (*change)(const fs::path &path, const fs::path &dir);
        const char *message;  // "" when the bytes are read
    };
    // The rows either leave the name alone, take the file away, alter its bytes, or put something
    // else at its name. The rows that need FIFOs, device files or POSIX renames are left out on
    // Windows.
    const Case cases[] = {
        {"unchanged", [](const fs::path &, const fs::path &) {}, ""},
        {"removed", [](const fs::path &p, const fs::path &) { fs::remove(p); }, ": no such file"},
        {"changed_in_place",
         [](const fs::path &p, const fs::path &) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
         ": it changed since the batch began"},
        {"too_large", [](const fs::path &p, const fs::path &) { std::ofstream(p, std::ios::binary | std::ios::app) << std::string(100, 'x'); },
         " MiB a MIDI file may have"},
#if !defined(_WIN32)
        {"another_file",
         [](const fs::path &p, const fs::path &d) {
             // These are the same 29 bytes as the song, so size and digest agree with the plan and
             // the refusal has to come from the file's identity.
             std::ofstream(d / "other.mid", std::ios::binary) << "MThd and some bytes of a song";
             // On POSIX a rename replaces the existing name in one step, so the path leads to a
             // different file while the folder never lacks one at that name.
             fs::rename(d / "other.mid", p);
         },
         ": another file was put in its place since the batch began"},
        {"a_fifo",
         [](const fs::path &p, const fs::path &d) {
             // No process opens the writing end, so a plain blocking open for reading would hang
             // here instead of failing. The assertion returns from this lambda alone; the loop
             // below still goes on to the read.
             ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
             fs::rename(d / "fifo", p);
         },
         ": it is a FIFO now, not the file the batch began with"},
        {"a_device",
         [](const fs::path &p, const fs::path &) {
             // The song has to go first, since creating a symbolic link fails when the name is
             // taken. The expected message speaks of a character device, so the check looks at
             // what the link leads to, not at the link.
             fs::remove(p);
             fs::create_symlink("/dev/zero", p);
         },
         ": it is a character device now, not the file the batch began with"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = dir / (std::string(c.label) + ".mid");
        // The order matters from here on: the song must exist when the inputs are checked, and the
        // change must come after that check, or there would be no planned state for the read to
        // differ from.
        write(path, song);
        std::vector<BatchJob> jobs(1);
        jobs[0].name = "a.wav";
        jobs[0].midi = path.string();
        // This stands for the planning step. It leaves the file's digest in the job, and the later
        // read is given that same job to compare against.
        check_midi_inputs(jobs);
        ASSERT_FALSE(jobs[0].midi_sha256.empty());
        c.change(path, dir);
        // The song has 29 bytes. For the too_large row the limit is 79 and the file grows by 100
        // to 129, which passes it. The other rows get 1029, so the file that grew to 33 bytes is
        // refused for its change and not for its size.
        const uint64_t limit = std::string(c.label) == "too_large" ? song.size() + 50 : song.size() + 1000;
        // An empty message marks the row whose read must succeed; it returns the song's exact
        // bytes, and the loop skips the error checks below.
        if (!*c.message) {
            const std::vector<uint8_t> bytes = read_planned_midi(jobs[0], limit);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), song);
            continue;
        }
        try {
            read_planned_midi(jobs[0], limit);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            // Searching backwards from position 0 can match at the very start alone, so this tests
            // that the message begins with the path as the job gives it.
            EXPECT_EQ(what.rfind("cannot read MIDI file " + path.string() + ":", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
    // A file that could not be read when the batch was planned is not read later.
    std::vector<BatchJob> missing(1);
    // The file does not exist yet when the inputs are checked, and that check must not throw. The
    // file is written afterwards and is well under the limit of 1000, yet the read still has to
    // fail because the job was planned without it.
    missing[0].name = "a.wav";
    missing[0].midi = (dir / "late.mid").string();
    check_midi_inputs(missing);
    write(dir / "late.mid", song);
    EXPECT_THROW(read_planned_midi(missing[0], 1000), std::runtime_error);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------- SHA-256

TEST(Sha256, PublishedDigests) {
    // The texts cover no input at all, less than one block, 56 bytes, where the padding no longer
    // fits in the same block, and a long run of many blocks.
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        // The trace gives the size and not the text, since one text is a million characters long.
        SCOPED_TRACE(c.text.size());
        Sha256 one;
        one.update(c.text.data(), c.text.size());
        EXPECT_EQ(one.finish_hex(), c.digest);
        // The same bytes in uneven pieces, across the 64-byte blocks.
        Sha256 pieces;
        // The piece sizes run 1, 2, up to 97 and then start again at 1. The first ten pieces hold
        // 55 bytes, so the eleventh covers bytes 55 to 65 and straddles the first block's end at
        // 64. The minimum trims the last piece to what is left. For the empty text the loop does
        // not run, so finishing without an update is tested too.
        for (size_t at = 0, n = 1; at < c.text.size(); at += n, n = n % 97 + 1)
            pieces.update(c.text.data() + at, std::min(n, c.text.size() - at));
        EXPECT_EQ(pieces.finish_hex(), c.digest);
    }
}

// ---------------------------------------------------------------- jobs files

struct BadJobs {
    // The label also becomes part of the test's name, so it must be unique in the table and made
    // of letters, digits and underscores.
    const char *label, *text;
    bool syntax;                           // BatchFileError rather than BatchSpecError
    std::vector<std::string> message;      // what the message must name
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadJobs &c, std::ostream *os) { *os << c.label; }

// The strings in a row are fragments that must all occur in the message, in no set order.
// Positions count from 1: the N of NaN is character 28 of its line. The two overflow rows differ
// in kind: 1e400 does not fit a double and fails as file syntax, while 1e39 is a valid double
// above the largest float, about 3.4e38, and fails as a bad job value.
const BadJobs bad_jobs[] = {
    {"not_json", "[{\"name\": \"a.wav\", \"note\": 60", true, {"line 1"}},
    {"trailing_text", "[{\"name\": \"a.wav\", \"note\": 60}] x", true, {"line 1"}},
    {"nan_token", "[{\"name\": \"a.wav\", \"note\": NaN}]", true, {"line 1, column 28"}},
    {"number_overflow", "[{\"name\": \"a.wav\", \"note\": 60, \"seconds\": 1e400}]", true, {"1e400"}},
    {"unknown_key", "[{\"name\": \"a.wav\", \"note\": 60}, {\"name\": \"b.wav\", \"nots\": 60}]", false,
     {"job 1", "\"nots\""}},
    {"repeated_key", "[{\"name\": \"a.wav\", \"note\": 60, \"note\": 61}]", false, {"[0]", "\"note\"", "twice"}},
    {"note_as_string", "[{\"name\": \"a.wav\", \"note\": \"60\"}]", false, {"job 0", "\"note\"", "0..127"}},
    {"note_above_range", "[{\"name\": \"a.wav\", \"note\": 128}]", false, {"job 0", "\"note\"", "128"}},
    {"note_not_whole", "[{\"name\": \"a.wav\", \"note\": 60.5}]", false, {"\"note\"", "60.5"}},
    {"velocity_zero", "[{\"name\": \"a.wav\", \"note\": 60, \"velocity\": 0}]", false, {"\"velocity\"", "1..127"}},
    {"seconds_negative", "[{\"name\": \"a.wav\", \"note\": 60, \"seconds\": -1}]", false, {"\"seconds\""}},
    {"seconds_too_long", "[{\"name\": \"a.wav\", \"note\": 60, \"seconds\": 601}]", false, {"\"seconds\""}},
    {"empty_chord", "[{\"name\": \"a.wav\", \"notes\": []}]", false, {"\"notes\""}},
    {"chord_member_out_of_range", "[{\"name\": \"a.wav\", \"notes\": [60, -1]}]", false, {"\"notes\"", "-1"}},
    {"note_and_notes", "[{\"name\": \"a.wav\", \"note\": 60, \"notes\": [61]}]", false, {"not both"}},
    {"note_and_midi", "[{\"name\": \"a.wav\", \"note\": 60, \"midi\": \"x.mid\"}]", false, {"not both"}},
    {"nothing_to_play", "[{\"name\": \"a.wav\"}]", false, {"job 0", "nothing to play"}},
    {"no_name", "[{\"note\": 60}]", false, {"job 0", "\"name\""}},
    {"name_as_number", "[{\"name\": 5, \"note\": 60}]", false, {"\"name\""}},
    {"param_as_string", "[{\"name\": \"a.wav\", \"note\": 60, \"params\": {\"fm\": \"high\"}}]", false,
     {"job 0", "params", "fm"}},
    {"param_beyond_float", "[{\"name\": \"a.wav\", \"note\": 60, \"params\": {\"fm\": 1e39}}]", false,
     {"fm", "32-bit float"}},
    {"params_as_list", "[{\"name\": \"a.wav\", \"note\": 60, \"mods\": [1]}]", false, {"\"mods\""}},
    {"velocity_for_midi", "[{\"name\": \"a.wav\", \"midi\": \"a.mid\", \"velocity\": 3}]", false,
     {"\"velocity\"", "MIDI"}},
    {"no_jobs", "[]", false, {"no jobs"}},
    {"jobs_not_a_list", "{\"jobs\": {}}", false, {"\"jobs\""}},
    {"unknown_top_key", "{\"jobs\": [], \"default\": {}}", false, {"\"default\""}},
    {"name_in_defaults", "{\"defaults\": {\"name\": \"a.wav\"}, \"jobs\": [{\"name\": \"b.wav\", \"note\": 1}]}",
     false, {"defaults", "\"name\""}},
    {"too_deep", "[{\"name\": \"a.wav\", \"note\": 60, \"params\": [[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]}]", false,
     {"nested"}},
};

class JobsFileErrors : public ::testing::TestWithParam<BadJobs> {};

// Both the kind of exception and the wording are checked, because the two types separate a file
// that cannot be read as JSON from a readable one that asks for something wrong.
TEST_P(JobsFileErrors, RefusedNamingTheJobAndKey) {
    const BadJobs &c = GetParam();
    std::string message;
    bool syntax = false;
    try {
        parse_jobs(c.text, "");
        ADD_FAILURE() << "accepted";
        return;
    } catch (const BatchFileError &e) {
        syntax = true;
        message = e.what();
    } catch (const BatchSpecError &e) {
        message = e.what();
    }
    EXPECT_EQ(syntax, c.syntax) << message;
    for (const auto &m : c.message) EXPECT_NE(message.find(m), std::string::npos) << "'" << m << "' in: " << message;
}

// The generator names the tests after their labels in place of running numbers, so a single case
// can be picked with a filter and keeps its name when rows are added.
INSTANTIATE_TEST_SUITE_P(Cases, JobsFileErrors, ::testing::ValuesIn(bad_jobs),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(JobsFile, DefaultsFillWhatAJobLeavesOut) {
    const auto jobs = parse_jobs(R"({
        "defaults": {"note": 57, "velocity": 90, "seconds": 1.5, "params": {"fm": 0.25, "res": 0.5}},
        "jobs": [
            {"name": "plain.wav"},
            {"name": "own.flac", "notes": [60, 64, 67], "velocity": 127, "params": {"res": 0.75, "color": 1}},
            {"name": "sub/phrase.wav", "midi": "phrase.mid", "mods": {"detune": 0.01}},
            {"name": "abs.wav", "midi": "/tmp/x.mid"}
        ]})",
                                 "base/");
    ASSERT_EQ(jobs.size(), 4u);
    // A single note ends up as a list of one, so later code deals with chords and single notes
    // alike.
    EXPECT_EQ(jobs[0].notes, std::vector<uint8_t>{57});
    EXPECT_EQ(jobs[0].velocity, 90);
    EXPECT_EQ(jobs[0].seconds, 1.5);
    EXPECT_EQ(jobs[0].params, (std::vector<std::pair<std::string, float>>{{"fm", 0.25f}, {"res", 0.5f}}));
    // The job's own chord replaces the default note 57. The rule that a job may not give both
    // applies within one job, not between a job and the defaults.
    EXPECT_EQ(jobs[1].notes, (std::vector<uint8_t>{60, 64, 67}));
    EXPECT_EQ(jobs[1].velocity, 127);
    // Merging goes by name: res keeps the place it has in the defaults but takes the job's 0.75,
    // fm stays at 0.25, and color, which the defaults lack, is added at the end.
    EXPECT_EQ(jobs[1].params,
              (std::vector<std::pair<std::string, float>>{{"fm", 0.25f}, {"res", 0.75f}, {"color", 1.0f}}));
    // A MIDI job drops the default note instead of being refused for having both, and the default
    // velocity does not count as a velocity set for a MIDI job either.
    EXPECT_TRUE(jobs[2].notes.empty());
    EXPECT_EQ(jobs[2].midi, "base/phrase.mid") << "relative to the jobs file's folder";
    EXPECT_EQ(jobs[2].mods, (std::vector<std::pair<std::string, float>>{{"detune", 0.01f}}));
    // An absolute path is left as it is; the folder is put before relative ones alone.
    EXPECT_EQ(jobs[3].midi, "/tmp/x.mid");
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].index, i);
}

// ---------------------------------------------------------------- names

TEST(OutputNames, OnlyPlainNamesInsideTheFolder) {
    // An empty result means the name is accepted. The list shows that the extension may be in any
    // case, that spaces inside a name and non-ASCII letters are allowed, and that folders may be
    // nested.
    for (const char *good : {"a.wav", "A.WAV", "x.flac", "x.ogg", "x.Mp3", "piano/c3 soft.wav", "a/b/c/d-1_2+3.wav", "é.wav"})
        EXPECT_EQ(output_name_problem(good), "") << good;
    // The second string is a fragment of the expected reason. The last row has 252 + 4 = 256
    // bytes, one more than a file name may have.
    struct Bad {
        std::string name, why;
    } bad[] = {
        {"", "empty"},
        {"/tmp/a.wav", "absolute"},
        {"../a.wav", "'..'"},
        {"a/../../b.wav", "'..'"},
        {"./a.wav", "'.'"},
        {"a//b.wav", "empty folder"},
        {"a/", "empty folder"},
        {".hidden.wav", "starts with '.'"},
        {"a\\b.wav", "'\\'"},
        {"c:a.wav", "':'"},
        {"a?.wav", "'?'"},
        {"tab\t.wav", "control"},
        {"dot./a.wav", "ends in '.'"},
        {" lead.wav", "starts with ' '"},
        {"a.aiff", ".wav, .flac, .ogg or .mp3"},
        {"a", ".wav, .flac, .ogg or .mp3"},
        {std::string(252, 'x') + ".wav", "255"},
    };
    for (const auto &b : bad) {
        const std::string p = output_name_problem(b.name);
        EXPECT_NE(p.find(b.why), std::string::npos) << b.name << ": " << p;
    }
    // The container comes back in lower case and is taken from the last part of the path, so a dot
    // in a folder's name has no say.
    EXPECT_EQ(container_of("x.FLAC"), "flac");
    EXPECT_EQ(container_of("x.flac/y.wav"), "wav");
}

TEST(OutputNames, CollisionsAreRefused) {
    // The index is set to the position in the list because the messages checked below name jobs by
    // their index.
    const auto jobs_named = [](std::vector<std::string> names) {
        std::vector<BatchJob> jobs;
        for (size_t i = 0; i < names.size(); ++i) {
            BatchJob j;
            j.index = i;
            j.name = names[i];
            j.notes = {60};
            jobs.push_back(j);
        }
        return jobs;
    };
    // The same file name in two different folders is no collision; whole paths are compared.
    EXPECT_NO_THROW(check_output_names(jobs_named({"a.wav", "b.wav", "d/a.wav", "d/b.wav"})));
    // The later job is the one refused, and the message names the earlier one it clashes with.
    // Names that differ in case alone count as equal, since on file systems that ignore case they
    // are one file. A path cannot be both a file and a folder, whichever comes first. The last row
    // shows that each name's own form is checked here as well.
    struct Case {
        std::vector<std::string> names;
        std::string message;
    } cases[] = {
        {{"a.wav", "b.wav", "a.wav"}, "job 2: \"name\" \"a.wav\": job 0 writes the same file"},
        {{"Kick.wav", "kick.WAV"}, "job 1: \"name\" \"kick.WAV\": job 0 writes \"Kick.wav\""},
        {{"x.wav/y.wav", "x.wav"}, "job 1: \"name\" \"x.wav\": it is a folder of job 0"},
        {{"x.wav", "X.wav/y.wav"}, "job 1: \"name\" \"X.wav/y.wav\": its folder is job 0"},
        {{"ok.wav", "../up.wav"}, "job 1"},
    };
    for (const auto &c : cases) {
        try {
            check_output_names(jobs_named(c.names));
            ADD_FAILURE() << c.message;
        } catch (const BatchSpecError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// ------------------------------------------------------- the file's own text

TEST(EchoedText, QuotedPrintableAndCut) {
    // Both texts have 201 characters, one past the cut, but the accented one takes two bytes for
    // each. This shows whether the cut counts characters or bytes.
    const std::string long_name(201, 'x'), accents = [] {
        std::string a;
        for (int i = 0; i < 201; ++i) a += "\xC3\xA9";  // é
        return a;
    }();
    // The cut is at 200 characters of the source text, counted before escaping: 200 NULs are shown
    // as 200 four-character escapes. For the accents that is 400 bytes, so no letter is split,
    // while the size at the end gives the full 402 bytes. Texts with a NUL inside are built with a
    // length, as a plain literal would end at it.
    const struct {
        std::string text, shown;
    } cases[] = {
        {"", "\"\""},
        {"a.wav", "\"a.wav\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {"\x1B[2J", "\"\\x1B[2J\""},
        {"\xC2\x85", "\"\\xC2\\x85\""},  // C1 control NEL
        {"\xFF\xFE", "\"\\xFF\\xFE\""},
        {std::string(200, 'x'), "\"" + std::string(200, 'x') + "\""},
        {long_name, "\"" + std::string(200, 'x') + "\xE2\x80\xA6\" (201 bytes)"},
        {accents, "\"" + accents.substr(0, 400) + "\xE2\x80\xA6\" (402 bytes)"},
        {std::string(1234567, '\0'), "\"" + [] {
             std::string e;
             for (int i = 0; i < 200; ++i) e += "\\x00";
             return e;
         }() + "\xE2\x80\xA6\" (1,234,567 bytes)"},
    };
    for (const auto &c : cases) EXPECT_EQ(quoted_text(c.text), c.shown) << c.shown;
    // The limit of 4 is used up by a, the quote, b and the control byte. Unlike the quoted form,
    // this one adds no quotes and leaves the quote inside unescaped, but control bytes are still
    // written out. The total is 4 + 300 = 304 bytes.
    EXPECT_EQ(shortened("a\"b\x01" + std::string(300, 'y'), 4), "a\"b\\x01\xE2\x80\xA6 (304 bytes)");
}

// A value as JSON writes it inside a string literal.
std::string json_escaped(const std::string &raw) {
    std::string out;
    // The bytes are taken as unsigned; where char is signed, the bytes of UTF-8 letters would
    // otherwise be negative, fall below 0x20 and be escaped wrongly.
    for (unsigned char c : raw) {
        if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else {
            out += char(c);
        }
    }
    return out;
}

struct EchoCase {
    const char *label;
    std::string text;                   // the jobs file; each <60MB> stands for 60 MiB of 'n'
    std::vector<std::string> message;  // what the message must still say
};

void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.label; }

std::vector<EchoCase> echo_cases() {
    // The table holds this short mark, and the test puts the 60 MiB in when it runs, so the large
    // texts do not all sit in memory at once. Escaping leaves the mark unchanged, as it has no
    // quote, backslash or control byte. Filled in, it is 62,914,560 bytes, and four more with .wav
    // after it, which are the sizes the messages must state.
    const std::string huge = "<60MB>";
    const auto job_named = [](const std::string &name) {
        return "[{\"name\": \"" + json_escaped(name) + "\", \"note\": 60}]";
    };
    // The key is escaped but the value is pasted in as JSON text, so a caller can pass an object
    // or a number and has to escape names inside it itself.
    const auto job_with = [](const std::string &key, const std::string &value) {
        return "[{\"name\": \"a.wav\", \"note\": 60, \"" + json_escaped(key) + "\": " + value + "}]";
    };
    return {
        {"name_with_nul", job_named(std::string("a\0b.wav", 7)),
         {"job 0: \"name\" \"a\\x00b.wav\": ", "control character"}},
        {"name_with_esc", job_named("\x1B[2Jx.wav"), {"job 0: \"name\" \"\\x1B[2Jx.wav\": ", "control character"}},
        {"name_of_60_mb", job_named(huge + ".wav"),
         {"job 0: \"name\" \"nnnn", "\xE2\x80\xA6\" (62,914,564 bytes): ", "at most 255"}},
        {"name_of_invalid_utf8", "[{\"name\": \"\xFF.wav\", \"note\": 60}]", {"not a valid JSON file", "\\xFF"}},
        {"invalid_utf8_after_60_mb", "[{\"name\": \"" + huge + "\xFF.wav\", \"note\": 60}]",
         {"not a valid JSON file", "last read: ", "bytes)"}},
        {"unknown_key_with_nul", job_with(std::string("no\0te", 5), "1"), {"job 0", "\"no\\x00te\"", "a job takes"}},
        {"unknown_key_of_60_mb", job_with(huge, "1"), {"job 0", "(62,914,560 bytes)", "a job takes"}},
        {"unknown_top_key_with_esc", "{\"jobs\": [], \"\\u001b\": 1}", {"\"\\x1B\"", "at the top"}},
        {"repeated_key_with_nul",
         "[{\"name\": \"a.wav\", \"note\": 60, \"x\\u0000\": 1, \"x\\u0000\": 2}]", {"\"x\\x00\" appears twice"}},
        {"too_deep_under_an_odd_key",
         "[{\"name\": \"a.wav\", \"note\": 60, \"" + huge + "\": [[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]}]",
         {"at [0].\"nnnn", "(62,914,560 bytes)", "nested more than"}},
        {"param_name_with_nul", job_with("params", "{\"f\\u0000m\": 0.5}"),
         {"job 0", "\"params\"", "\"f\\x00m\"", "NUL"}},
        {"param_name_with_esc_and_a_bad_value", job_with("params", "{\"\\u001b\": \"x\"}"),
         {"job 0", "\"params\".\"\\x1B\" must be a number"}},
    };
}

class EchoedTextCases : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoedTextCases, MessageIsShortPrintableAndWhole) {
    const EchoCase &c = GetParam();
    // The parameter is shared and constant, so the mark is replaced in a copy. The loop ends
    // because the inserted text is all n and cannot contain the mark again.
    std::string text = c.text;
    for (size_t at; (at = text.find("<60MB>")) != std::string::npos;)
        text.replace(at, 6, std::string(size_t(60) << 20, 'n'));
    std::string message;
    try {
        // Both steps run, because a name can be a well-formed JSON string and still be unfit for a
        // file; the error may come from either one.
        check_output_names(parse_jobs(text, ""));
        ADD_FAILURE() << "accepted";
        return;
    } catch (const BatchFileError &e) {
        message = e.what();  // as a C string, which a NUL would end
    } catch (const BatchSpecError &e) {
        message = e.what();
    }
    // The bound holds however large the input was. If it fails, the output is itself cut to 700
    // bytes, so a message that echoes 60 MiB does not flood the log.
    EXPECT_LT(message.size(), 700u) << message.substr(0, 700);
    // Making a text printable changes just what is not printable yet, so an unchanged result shows
    // that nothing raw was left in the message.
    EXPECT_EQ(printable(message), message) << "no control character, well-formed UTF-8";
    for (const auto &m : c.message)
        EXPECT_NE(message.find(m), std::string::npos) << "'" << m << "' in: " << message.substr(0, 700);
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoedTextCases, ::testing::ValuesIn(echo_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- sweeps

TEST(Sweeps, ValuesListsAndRanges) {
    // The third number here is a count of evenly spaced values with both ends included: 0:1:5 has
    // steps of 1/4. The low end may be the larger one, as in 1:0:3, and a count of 1 gives the
    // first end alone. Comma-separated items are joined in the order written.
    EXPECT_EQ(parse_sweep("0.3", "x").values, std::vector<float>{0.3f});
    EXPECT_EQ(parse_sweep("0:1:5", "x").values, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(parse_sweep("1:0:3,7", "x").values, (std::vector<float>{1.0f, 0.5f, 0.0f, 7.0f}));
    EXPECT_EQ(parse_sweep("2:4:1", "x").values, std::vector<float>{2.0f});
    // Two numbers without a count list no values; they keep the two ends as a range from which a
    // random batch can draw.
    const Sweep r = parse_sweep("-1:2", "x");
    EXPECT_TRUE(r.range);
    EXPECT_EQ(r.low, -1.0f);
    EXPECT_EQ(r.high, 2.0f);
    // In whole-number sweeps the third number is a step and not a count: 36:96:12 goes up by 12
    // and includes 96. Without it the step is 1, so two numbers are a full list here and not a
    // range.
    EXPECT_EQ(parse_whole_sweep("36:96:12", "n", 0, 127), (std::vector<int>{36, 48, 60, 72, 84, 96}));
    EXPECT_EQ(parse_whole_sweep("60:63", "n", 0, 127), (std::vector<int>{60, 61, 62, 63}));
    EXPECT_EQ(parse_whole_sweep("1,127,64:65", "n", 1, 127), (std::vector<int>{1, 127, 64, 65}));
    // A range without a count cannot be one item of a list, and spaces are not skipped.
    for (const char *bad : {"", "nan", "inf", "1e999", "0:1:0", "0:1:2.5", "0:1:x", "a", "0:1,2", "1:2:3:4", " 1"})
        EXPECT_THROW(parse_sweep(bad, "x"), BatchSpecError) << bad;
    // Unlike the sweeps of real numbers, these must run upwards, and 128 and -1 fall outside the
    // bounds passed in.
    for (const char *bad : {"128", "-1", "60.5", "70:60", "36:96:0", "36:96:-12", "x", "1:2:3:4", ""})
        EXPECT_THROW(parse_whole_sweep(bad, "n", 0, 127), BatchSpecError) << bad;
}

// The order stands for the plugin's parameter indexes, which the random test below relies on.
const std::vector<std::string> osc_like_params{"freq_2", "fm", "cutoff"};

TEST(Grid, EveryCombinationInOrderTheLastFastest) {
    BatchGenerator g;
    g.notes = {36, 48};
    g.velocities = {40, 127};
    g.params = {{"fm", parse_sweep("0:1:3", "fm")}, {"cutoff", parse_sweep("0.5", "cutoff")}};
    g.mods = {{"detune", parse_sweep("0,0.1", "detune")}};
    g.container = "flac";
    const auto jobs = generate_jobs(g, osc_like_params);
    // The single cutoff value counts as a factor of 1, giving 24 jobs.
    ASSERT_EQ(jobs.size(), 2u * 2u * 3u * 1u * 2u);
    std::set<std::string> names;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const BatchJob &j = jobs[i];
        EXPECT_EQ(j.index, i);
        // This takes the job number apart with the last setting running fastest: detune changes at
        // each job, fm every 2, velocity every 6 and note every 12. Job 3 gives detune 1, fm 1,
        // velocity 0 and note 0, that is 0.1, 0.5, 40 and 36, the values in the name checked
        // below.
        const size_t mod = i % 2, fm = i / 2 % 3, vel = i / 6 % 2, note = i / 12;
        EXPECT_EQ(j.notes, std::vector<uint8_t>{uint8_t(g.notes[note])});
        EXPECT_EQ(j.velocity, g.velocities[vel]);
        // A grid sets what was asked for and nothing else, so freq_2 does not appear in the job.
        ASSERT_EQ(j.params.size(), 2u);
        EXPECT_EQ(j.params[0], (std::pair<std::string, float>{"fm", g.params[0].second.values[fm]}));
        EXPECT_EQ(j.params[1], (std::pair<std::string, float>{"cutoff", 0.5f}));
        ASSERT_EQ(j.mods.size(), 1u);
        EXPECT_EQ(j.mods[0].second, g.mods[0].second.values[mod]);
        EXPECT_FALSE(j.seed);
        names.insert(j.name);
    }
    EXPECT_EQ(jobs[3].name, "00003_n36_v40_fm0.5_detune0.1.flac") << "only swept settings are named";
    EXPECT_EQ(names.size(), jobs.size());
    EXPECT_NO_THROW(check_output_names(jobs));
}

TEST(Grid, RefusesWhatItCannotSweep) {
    struct Case {
        const char *label;
        BatchGenerator g;
    };
    // The first has a range without a count, which has no values to step through. The second names
    // fm twice. The third would make 128 * 127 * 100 = 1,625,600 jobs.
    BatchGenerator range, twice, big;
    range.params = {{"fm", parse_sweep("0:1", "fm")}};
    twice.params = {{"fm", parse_sweep("0", "fm")}, {"fm", parse_sweep("1", "fm")}};
    big.notes = parse_whole_sweep("0:127", "n", 0, 127);
    big.velocities = parse_whole_sweep("1:127", "v", 1, 127);
    big.params = {{"fm", parse_sweep("0:1:100", "fm")}};
    for (const auto &c : {Case{"range in a grid", range}, Case{"twice", twice}, Case{"over a million", big}}) {
        SCOPED_TRACE(c.label);
        EXPECT_THROW(generate_jobs(c.g, osc_like_params), BatchSpecError);
    }
}

TEST(Random, SameSeedSameJobsWhateverIsAskedAround) {
    BatchGenerator g;
    // Asking for a number of random jobs makes the generator draw from the lists and ranges
    // instead of combining them, so 50 is the size of the batch whatever the lists hold.
    g.random_count = 50;
    g.seed = 7;
    g.notes = parse_whole_sweep("36:96:12", "n", 0, 127);
    g.velocities = {40, 127};
    g.params = {{"fm", parse_sweep("0.2:0.4", "fm")}, {"cutoff", parse_sweep("0,1", "cutoff")}};
    g.mods = {{"detune", parse_sweep("-0.1:0.1", "detune")}};
    const auto a = generate_jobs(g, osc_like_params);
    ASSERT_EQ(a.size(), 50u);
    std::set<float> freq_values;
    for (const auto &j : a) {
        // Unlike the grid, a random job also sets parameters that were not mentioned: freq_2 is
        // drawn from 0 up to but not including 1. A range is drawn between its ends, and a list
        // yields one of its own values.
        ASSERT_EQ(j.params.size(), 3u) << "every parameter, in index order";
        EXPECT_EQ(j.params[0].first, "freq_2");
        EXPECT_EQ(j.params[1].first, "fm");
        EXPECT_EQ(j.params[2].first, "cutoff");
        EXPECT_GE(j.params[0].second, 0.0f);
        EXPECT_LT(j.params[0].second, 1.0f);
        EXPECT_GE(j.params[1].second, 0.2f);
        EXPECT_LE(j.params[1].second, 0.4f);
        EXPECT_TRUE(j.params[2].second == 0.0f || j.params[2].second == 1.0f);
        EXPECT_GE(j.mods.at(0).second, -0.1f);
        EXPECT_LE(j.mods.at(0).second, 0.1f);
        EXPECT_NE(std::find(g.notes.begin(), g.notes.end(), j.notes.at(0)), g.notes.end());
        EXPECT_TRUE(j.velocity == 40 || j.velocity == 127);
        EXPECT_EQ(j.seed, std::optional<uint64_t>(7));
        freq_values.insert(j.params[0].second);
    }
    // A few equal draws among the 50 are tolerated, but a generator that repeats itself from job
    // to job would fail.
    EXPECT_GT(freq_values.size(), 45u) << "draws differ from job to job";

    // The same seed again, and a longer batch: job i is the same job.
    BatchGenerator longer = g;
    // If the count fed into the draws, or if the settings were drawn for the whole batch one after
    // another, the first 50 jobs would change here.
    longer.random_count = 80;
    const auto b = generate_jobs(longer, osc_like_params);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].params, b[i].params) << i;
        EXPECT_EQ(a[i].mods, b[i].mods) << i;
        EXPECT_EQ(a[i].notes, b[i].notes) << i;
        EXPECT_EQ(a[i].velocity, b[i].velocity) << i;
        EXPECT_EQ(a[i].name, b[i].name) << i;
    }
    // Another seed draws other jobs.
    BatchGenerator other = g;
    other.seed = 8;
    const auto c = generate_jobs(other, osc_like_params);
    size_t same = 0;
    // The comparison is of all three parameters at once, so two jobs match only if the continuous
    // draws agree as well.
    for (size_t i = 0; i < a.size(); ++i) same += a[i].params == c[i].params;
    EXPECT_EQ(same, 0u);
    // A shard holds the very jobs of the whole batch.
    const auto s = shard_of(a, 2, 3);
    // Shards count from 0, so shard 2 of 3 takes jobs 2, 5, 8 up to 47, which makes 16 of the 50.
    ASSERT_EQ(s.size(), 16u);
    for (const auto &j : s) {
        // Jobs keep the index of the whole batch, not their place in the shard, and can therefore
        // be looked up in the full list.
        EXPECT_EQ(j.index % 3, 2u);
        EXPECT_EQ(j.params, a[j.index].params);
    }
    // A parameter the plugin does not have.
    BatchGenerator unknown = g;
    unknown.params.push_back({"no_such", parse_sweep("1", "x")});
    EXPECT_THROW(generate_jobs(unknown, osc_like_params), BatchSpecError);
}

// ---------------------------------------------------------------- manifest

TEST(Manifest, FloatsInFewestDigits) {
    // Widening the float 0.1 straight to a double would print 0.10000000149011612. The shortest
    // digits that lead back to the same float are written instead; this holds for the smallest and
    // largest floats and keeps the sign of zero.
    EXPECT_EQ(json_of_float(0.1f).dump(), "0.1");
    EXPECT_EQ(json_of_float(0.28758088f).dump(), "0.28758088");
    EXPECT_EQ(json_of_float(-0.0f).dump(), "-0.0");
    EXPECT_EQ(json_of_float(1e-45f).dump(), "1e-45");
    EXPECT_EQ(float(json_of_float(3.4028235e38f).get<double>()), 3.4028235e38f);
    // JSON has no way to write NaN, so null takes its place.
    EXPECT_TRUE(json_of_float(NAN).is_null());
}

TEST(Manifest, SettingsMatchOnlyAFinishedRenderOfTheSameJob) {
    BatchSettings s;
    s.plugin_id = "p";
    s.library_sha256 = "abc";
    // These are the values a parameter has when a job does not set it. Below, fm comes out as 0.0
    // from here while res takes the job's 0.75.
    s.param_resets = {{"fm", 0.0f}, {"res", 0.5f}};
    s.mod_names = {"detune"};
    BatchJob j;
    j.index = 4;
    j.name = "x.wav";
    j.notes = {60};
    j.params = {{"res", 0.75f}};
    const auto settings = job_settings(j, s, "");
    EXPECT_EQ(settings["params"].dump(), R"({"fm":0.0,"res":0.75})") << "every parameter, set or not";
    // A modulation input the job does not set is still listed, with the value 0.
    EXPECT_EQ(settings["mods"].dump(), R"({"detune":0.0})");

    // A finished line is the job's settings plus the outcome: the status, the size and the digest.
    // The match must find the settings equal and the outcome complete.
    auto done = settings;
    done["status"] = "ok";
    done["bytes"] = 1234u;
    done["sha256"] = "ff";
    // Through text, as a re-run reads it.
    const auto line = nlohmann::ordered_json::parse(done.dump());
    EXPECT_TRUE(manifest_line_matches(line, settings));
    auto moved = line;
    moved["index"] = 9;
    EXPECT_TRUE(manifest_line_matches(moved, settings)) << "a job's place in the list does not count";

    // The first three changes spoil the outcome and the others a setting; a single difference has
    // to be enough for the job to be rendered again.
    struct Change {
        const char *label;
        void (*apply)(nlohmann::ordered_json &);
    } changes[] = {
        {"failed", [](auto &l) { l["status"] = "failed"; }},
        {"no digest", [](auto &l) { l.erase("sha256"); }},
        {"no size", [](auto &l) { l.erase("bytes"); }},
        {"another parameter value", [](auto &l) { l["params"]["res"] = 0.5; }},
        {"another velocity", [](auto &l) { l["velocity"] = 99; }},
        {"another rate", [](auto &l) { l["rate"] = 44100.0; }},
        {"another library", [](auto &l) { l["library_sha256"] = "abd"; }},
        {"another format", [](auto &l) { l["format"] = "s16"; }},
        {"a setting missing", [](auto &l) { l.erase("release_ms"); }},
        {"a gain", [](auto &l) { l["gain_db"] = 6.0; }},
        {"another note start", [](auto &l) { l["note_start"] = "ramp"; }},
    };
    for (const auto &c : changes) {
        // Working on a fresh copy keeps the changes apart, so a refusal is due to the one change
        // named by the label.
        auto l = line;
        c.apply(l);
        EXPECT_FALSE(manifest_line_matches(l, settings)) << c.label;
    }
}

}  // namespace
