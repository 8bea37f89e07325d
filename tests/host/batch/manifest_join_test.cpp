// zqhost manifest's join and check, on folders of shards made here: a
// complete set joins into the lines of one run in job order, and each way a
// set can be incomplete or wrong is found and named by job.
#include <batch/manifest_join.h>
#include <batch/sha256.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace torvu::host;
namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on Windows too, so manifests can be compared and cut
// byte for byte.
std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the next step reads a finished
// file. An existing file is replaced. Folders are not created, so they must be there first.
void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

std::string sha256_of(const std::string &bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
}

// Both have 64 characters, the length of a SHA-256 in hex, and stand for two different job lists.
const std::string batch_a(64, 'a'), batch_b(64, 'b');

// A batch of `jobs` jobs rendered as `n` shards into `dir`: each job's file,
// its line in its shard's manifest, each shard's record. `whole` gets the
// manifest of one run: every line in job order.
struct Set {
    fs::path dir;
    // Job i belongs to shard i % n. With 10 jobs and 3 shards, shard 0 has jobs 0, 3, 6 and 9,
    // shard 1 has 1, 4 and 7, and shard 2 has 2, 5 and 8. The line numbers and job lists expected
    // below rest on this split.
    uint64_t jobs = 10, n = 3;
    std::string whole;

    // Adding 10000 and dropping the first digit pads the index to four digits: 8 becomes "10008",
    // then "0008". Names are unique for up to 10000 jobs; job 10000 would get "0000" again.
    std::string name(uint64_t i) const { return "sub/" + std::to_string(10000 + i).substr(1) + ".wav"; }
    std::string contents(uint64_t i) const { return "RIFF sound of job " + std::to_string(i); }
    std::string line(uint64_t i, const std::string &status = "ok") const {
        std::string l = "{\"file\": \"" + name(i) + "\", \"index\": " + std::to_string(i) + ", \"note\": 60, \"status\": \"" +
                        status + "\"";
        // Only a job that is ok records the size and hash of its file. Any other status has an
        // error instead, so there is nothing to compare its file with.
        if (status == "ok") l += ", \"bytes\": " + std::to_string(contents(i).size()) + ", \"sha256\": \"" + sha256_of(contents(i)) + "\"";
        else l += ", \"error\": \"it failed\"";
        return l + "}";
    }
    fs::path manifest(uint64_t k) const { return dir / shard_manifest_name({k, n}); }
    fs::path record(uint64_t k) const { return dir / shard_record_name({k, n}); }

    // Builds a correct set from nothing. The folder is emptied first, so what an earlier case
    // changed or added can't leak into the next one. Set dir before the call, as everything below
    // it is deleted.
    void make() {
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        whole.clear();
        std::vector<std::string> shards(n);
        for (uint64_t i = 0; i < jobs; ++i) {
            write_file(dir / name(i), contents(i));
            // A shard's lines in the order its jobs finished: not job order.
            shards[i % n] = line(i) + "\n" + shards[i % n];
            // The whole manifest grows at its end while each shard's grows at its front. Shard 0
            // thus lists 9, 6, 3, 0, and a join that only copied the shards one after another
            // would not match.
            whole += line(i) + "\n";
        }
        // Each record repeats the same job count and batch, which is how the shards are known to
        // belong together.
        for (uint64_t k = 0; k < n; ++k) {
            write_file(manifest(k), shards[k]);
            write_file(record(k), shard_record_text({{k, n}, jobs, batch_a}));
        }
    }
    // Finds the line just as make() wrote it, with status ok and its newline, so a job's line can
    // be replaced only once. The new text must bring its own newline; an empty text removes the
    // line. If the line isn't there, replace() throws std::out_of_range and the test fails.
    void replace_line(uint64_t i, const std::string &with) {
        const fs::path p = manifest(i % n);
        std::string m = read_file(p);
        const std::string old = line(i) + "\n";
        m.replace(m.find(old), old.size(), with);
        write_file(p, m);
    }
};

// Only builds the path; the caller creates the folder and removes it again.
fs::path scratch(const std::string &name) {
    return fs::temp_directory_path() / ("manifest_join_" + name + "_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
}

// Gathers the pieces handed to the callback into one string, to compare with Set::whole.
std::string joined(const ManifestJoin &j) {
    std::string out;
    write_joined_manifest(j, [&](const char *p, size_t n) { out.append(p, n); });
    return out;
}

// Each case makes a correct set, does one kind of damage and checks the result three ways: in the
// fields of ManifestJoin, in the text report and in the JSON.
TEST(ManifestJoin, EveryWayASetIsIncompleteIsNamedByJob) {
    struct Case {
        const char *label;
        std::function<void(Set &)> change;
        bool hash = true;
        // A set is complete when it can be joined, and ok when its jobs succeeded as well. Failed
        // jobs have their lines, so that set is complete but not ok.
        bool complete, ok;
        std::function<void(const ManifestJoin &)> check;
        const char *says;  // in the text report
    };
    const Case cases[] = {
        {"complete set", [](Set &) {}, true, true, true,
         [](const ManifestJoin &j) {
             EXPECT_EQ(j.shards, 3u);
             EXPECT_EQ(j.jobs, 10u);
             EXPECT_EQ(j.checked_outputs, 10u);
         },
         "10 files checked (size and SHA-256), 0 do not match"},
        {"missing shard", [](Set &s) { fs::remove(s.manifest(1)); }, true, false, false,
         [](const ManifestJoin &j) {
             EXPECT_EQ(j.missing_shards, std::vector<uint64_t>{1});
             // Its jobs are the shard's, not listed again.
             EXPECT_TRUE(j.missing_jobs.empty());
         },
         "missing: shard 1 (no manifest.1-of-3.jsonl)"},
        {"missing jobs", [](Set &s) { s.replace_line(3, ""); s.replace_line(6, ""); s.replace_line(9, ""); s.replace_line(4, ""); },
         true, false, false,
         [](const ManifestJoin &j) { EXPECT_EQ(j.missing_jobs, (std::vector<uint64_t>{3, 4, 6, 9})); },
         "not done: jobs 3-4, 6, 9 (no line)"},
        {"failed jobs", [](Set &s) { s.replace_line(5, s.line(5, "crashed") + "\n"); s.replace_line(7, s.line(7, "failed") + "\n"); },
         true, true, false,
         [](const ManifestJoin &j) { EXPECT_EQ(j.failed_jobs, (std::vector<uint64_t>{5, 7})); },
         "failed: jobs 5, 7"},
        {"duplicate", [](Set &s) { s.replace_line(4, s.line(4) + "\n" + s.line(4) + "\n"); }, true, false, false,
         [](const ManifestJoin &j) { EXPECT_EQ(j.duplicate_jobs, std::vector<uint64_t>{4}); },
         "recorded twice: job 4"},
        {"missing file", [](Set &s) { fs::remove(s.dir / s.name(8)); }, true, false, false,
         [](const ManifestJoin &j) {
             // A failed ASSERT leaves only this lambda. It keeps outputs[0] from being read in an
             // empty list, and the loop below goes on with its other checks.
             ASSERT_EQ(j.outputs.size(), 1u);
             EXPECT_EQ(j.outputs[0].index, 8u);
             EXPECT_EQ(j.outputs[0].kind, OutputProblem::missing);
         },
         "file missing: job 8 (\"sub/0008.wav\")"},
        {"size mismatch", [](Set &s) { write_file(s.dir / s.name(2), s.contents(2) + "x"); }, true, false, false,
         [](const ManifestJoin &j) {
             ASSERT_EQ(j.outputs.size(), 1u);
             EXPECT_EQ(j.outputs[0].kind, OutputProblem::wrong_size);
             // The case adds one "x" to the file, so it is one byte longer than recorded.
             EXPECT_EQ(j.outputs[0].bytes, j.outputs[0].expected_bytes + 1);
         },
         "file not the size recorded: job 2"},
        {"size mismatch, sizes only", [](Set &s) { write_file(s.dir / s.name(2), s.contents(2) + "x"); }, false, false, false,
         [](const ManifestJoin &j) { ASSERT_EQ(j.outputs.size(), 1u); }, "file not the size recorded: job 2"},
        {"hash mismatch", [](Set &s) { std::string c = s.contents(6); c[0] = 'X'; write_file(s.dir / s.name(6), c); }, true,
         false, false,
         [](const ManifestJoin &j) {
             ASSERT_EQ(j.outputs.size(), 1u);
             // Only the first byte was changed, so the size still fits and the hash alone shows
             // it. The same change passes when only sizes are checked.
             EXPECT_EQ(j.outputs[0].kind, OutputProblem::wrong_hash);
         },
         "file not the SHA-256 recorded: job 6"},
        {"hash mismatch not looked for with sizes only",
         [](Set &s) { std::string c = s.contents(6); c[0] = 'X'; write_file(s.dir / s.name(6), c); }, false, true, true,
         [](const ManifestJoin &j) { EXPECT_FALSE(j.hashed); }, "(size only), 0 do not match"},
        {"different N", [](Set &s) { write_file(s.dir / "manifest.0-of-2.jsonl", s.line(0) + "\n"); }, true, false, false,
         [](const ManifestJoin &j) { EXPECT_EQ(j.jobs, 0u); },
         "shards of different N (of 2: shard 0; of 3: shards 0-2)"},
        {"other job list",
         [](Set &s) { write_file(s.record(2), shard_record_text({{2, 3}, 10, batch_b})); }, true, false, false,
         [](const ManifestJoin &j) { EXPECT_EQ(j.jobs, 0u); }, "different job lists (shards 0-1 of 10 jobs, batch aaaaaaaaaaaa; shard 2"},
        {"other job count", [](Set &s) { write_file(s.record(0), shard_record_text({{0, 3}, 11, batch_a})); }, true, false,
         false, [](const ManifestJoin &) {}, "different job lists"},
        {"no record", [](Set &s) { fs::remove(s.record(1)); }, true, false, false, [](const ManifestJoin &) {},
         "shard 1 has no manifest.1-of-3.json"},
        {"record of another shard", [](Set &s) { write_file(s.record(1), read_file(s.record(0))); },
         true, false, false, [](const ManifestJoin &) {}, "cannot read manifest.1-of-3.json: it is the record of another shard"},
        {"truncated line", [](Set &s) { std::string m = read_file(s.manifest(0)); write_file(s.manifest(0), m.substr(0, m.size() - 9)); },
         true, false, false,
         [](const ManifestJoin &j) {
             // The cut takes the newline and the last 8 characters of the line before it. A line
             // without its end is not counted as a record, even though its index can still be
             // read.
             EXPECT_EQ(j.truncated_shards, std::vector<uint64_t>{0});
             // The job of the cut line (shard 0 lists job 0 last) has no line.
             EXPECT_EQ(j.missing_jobs, std::vector<uint64_t>{0});
         },
         "the manifest of shard 0 ends in a partial line"},
        {"a line of another shard", [](Set &s) { write_file(s.manifest(0), read_file(s.manifest(0)) + s.line(1) + "\n"); },
         true, false, false, [](const ManifestJoin &) {}, "manifest.0-of-3.jsonl, line 5: job 1 is not one of this shard's"},
        {"a job past the batch", [](Set &s) { write_file(s.manifest(1), read_file(s.manifest(1)) + s.line(10) + "\n"); }, true,
         false, false, [](const ManifestJoin &) {}, "job 10 is not one of the batch's 10"},
        {"a name out of the folder",
         [](Set &s) {
             std::string l = s.line(3);
             // 12 is the length of "sub/0003.wav". The new name climbs out of the folder with
             // "..", and must be refused before a file is looked up by it.
             l.replace(l.find("sub/0003.wav"), 12, "../x.wav");
             s.replace_line(3, l + "\n");
         },
         true, false, false, [](const ManifestJoin &) {}, "job 3 has no usable \"file\""},
        {"a line too long", [](Set &s) { write_file(s.manifest(2), read_file(s.manifest(2)) + std::string(batch_max_manifest_line + 1, ' ') + "\n"); },
         true, false, false, [](const ManifestJoin &) {}, "line 4: longer than 1048576 bytes"},
        {"not JSON", [](Set &s) { write_file(s.manifest(2), read_file(s.manifest(2)) + "{\"index\n"); }, true, false, false,
         [](const ManifestJoin &) {}, "line 4: not JSON"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Set s;
        // All cases use the same folder in turn, which works because make() empties it each time.
        s.dir = scratch("cases");
        s.make();
        c.change(s);
        ManifestJoinOptions o;
        o.hash = c.hash;
        const ManifestJoin j = check_shard_manifests(s.dir.string(), o);
        EXPECT_EQ(j.complete(), c.complete);
        EXPECT_EQ(j.ok(), c.ok);
        c.check(j);
        const std::string text = manifest_join_text(j, "");
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // The last word of the report follows ok(), not complete(): a set with failed jobs reads
        // "incomplete" here and false in the JSON, though it can be joined.
        EXPECT_NE(text.find(c.ok ? "manifest: complete\n" : "manifest: incomplete\n"), std::string::npos) << text;
        // The JSON says the same.
        const auto js = manifest_join_json(j, "");
        EXPECT_EQ(js["complete"], c.ok);
        EXPECT_EQ(js["missing_shards"].size(), j.missing_shards.size());
        EXPECT_EQ(js["mismatched_files"].size(), j.outputs.size());
        EXPECT_EQ(js["errors"].size(), j.errors.size());
        if (c.complete) {
            // One run's manifest, byte for byte: every line in job order.
            std::string want = s.whole;
            // The join passes on the lines of failed jobs unchanged, so the expected text gets the
            // same two replacements that the case made in the shards.
            if (std::string(c.label) == "failed jobs") {
                want.replace(want.find(s.line(5)), s.line(5).size(), s.line(5, "crashed"));
                want.replace(want.find(s.line(7)), s.line(7).size(), s.line(7, "failed"));
            }
            EXPECT_EQ(joined(j), want);
        } else {
            // Joining an incomplete set is a mistake of the caller, so it throws instead of
            // writing a manifest with gaps.
            EXPECT_THROW(joined(j), std::logic_error);
        }
        fs::remove_all(s.dir);
    }
}

TEST(ManifestJoin, AFolderWithoutShards) {
    const fs::path dir = scratch("empty");
    fs::create_directories(dir);
    write_file(dir / "manifest.jsonl", "");
    write_file(dir / "manifest.01-of-3.jsonl", "");  // not a shard's name
    const ManifestJoin j = check_shard_manifests(dir.string());
    EXPECT_FALSE(j.complete());
    // Just one error: neither the manifest of a single run nor the misnamed file adds a complaint
    // of its own.
    ASSERT_EQ(j.errors.size(), 1u);
    EXPECT_NE(j.errors[0].find("no shard manifests"), std::string::npos);
    fs::remove_all(dir);
    // A folder without shards is a result with an error in it, but a folder that doesn't exist
    // throws.
    EXPECT_THROW(check_shard_manifests(dir.string()), std::runtime_error);
}

TEST(ManifestJoin, JobRangesAreCompressed) {
    EXPECT_EQ(job_ranges_text({5}), "job 5");
    EXPECT_EQ(job_ranges_text({3, 4, 5, 6, 7, 12}), "jobs 3-7, 12");
    // The second argument limits how many entries are shown. Of these four, two are printed and 4
    // - 2 = 2 are counted as more.
    EXPECT_EQ(job_ranges_text({0, 2, 4, 6}, 2), "jobs 0, 2, \xE2\x80\xA6 (2 more)");
}

TEST(ManifestJoin, RecordsAreReadBackAndRefusedWhenWrong) {
    const ShardRecord r{{2, 4}, 40, batch_a};
    const ShardRecord back = parse_shard_record(shard_record_text(r));
    EXPECT_EQ(back.shard, r.shard);
    EXPECT_EQ(back.jobs, r.jobs);
    EXPECT_EQ(back.batch, r.batch);
    // A valid batch, so that a record below which uses it is wrong in one other value only: shard
    // 4 of 4 is past the last one, 3; 0 shards; 0, -1 or 1000001 jobs; or a key that isn't known.
    const std::string b = "\"" + batch_a + "\"";
    for (const std::string &bad : std::vector<std::string>{"", "{}", "[1]", "{\"shard\":4,\"shards\":4,\"jobs\":40,\"batch\":" + b + "}",
                                  "{\"shard\":0,\"shards\":0,\"jobs\":40,\"batch\":" + b + "}",
                                  "{\"shard\":0,\"shards\":4,\"jobs\":0,\"batch\":" + b + "}",
                                  "{\"shard\":0,\"shards\":4,\"jobs\":1000001,\"batch\":" + b + "}",
                                  "{\"shard\":0,\"shards\":4,\"jobs\":-1,\"batch\":" + b + "}",
                                  "{\"shard\":0,\"shards\":4,\"jobs\":40,\"batch\":\"abc\"}",
                                  "{\"shard\":0,\"shards\":4,\"jobs\":40,\"batch\":" + b + ",\"x\":1}",
                                  std::string(batch_max_record_bytes + 1, ' ')}) {
        // Keeps the oversized record from filling the output. For the empty one, substr(0, 80) is
        // valid and gives an empty string.
        SCOPED_TRACE(bad.substr(0, 80));
        EXPECT_THROW(parse_shard_record(bad), std::runtime_error);
    }
}

}  // namespace
