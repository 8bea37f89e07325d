// zqhost manifest as a user runs it: the shards of a Slurm array (--shard
// auto, the array's variables given as Slurm gives them) join into the very
// manifest of one run, and a set that is not whole exits 1 naming what is
// wrong, without writing a manifest.
#include "render_support.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace render_test {
namespace {

const std::string osc = TORVU_OSC_VOICE_1B_PATH;
const std::vector<std::string> jobs = {"--random", "12", "--seed", "3", "--seconds", "0.05", "--jobs", "2", "-q"};

std::string said(const RunResult &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

void set_variable(const std::string &name, const char *value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value ? value : "");
#else
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
#endif
}

// zqhost with the array variables `vars` set (a null value: unset), as a
// Slurm task starts it; the variables are taken back after.
RunResult zqhost_in_array(const std::vector<std::pair<std::string, const char *>> &vars,
                          const std::vector<std::string> &args) {
    const char *array_vars[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                                "SLURM_ARRAY_TASK_STEP", "SLURM_ARRAY_TASK_COUNT"};
    for (const char *v : array_vars) set_variable(v, nullptr);
    for (const auto &[name, value] : vars) set_variable(name, value);
    RunResult r = zqhost(args);
    for (const char *v : array_vars) set_variable(v, nullptr);
    return r;
}

// zqhost batch as task `id` of the array --array=1-3 (Slurm sets _COUNT
// and _STEP both).
RunResult array_task(int id, const std::string &out, const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {"batch", osc, "-o", out, "--shard", "auto"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    args.insert(args.end(), more.begin(), more.end());
    const std::string task = std::to_string(id);
    return zqhost_in_array({{"SLURM_ARRAY_TASK_ID", task.c_str()},
                            {"SLURM_ARRAY_TASK_MIN", "1"},
                            {"SLURM_ARRAY_TASK_MAX", "3"},
                            {"SLURM_ARRAY_TASK_STEP", "1"},
                            {"SLURM_ARRAY_TASK_COUNT", "3"}},
                           args);
}

TEST(BatchManifest, TheShardsOfAnArrayJoinIntoTheManifestOfOneRun) {
    Scratch dir;
    const std::string whole = dir.file("whole"), sharded = dir.file("sharded");
    std::vector<std::string> one = {"batch", osc, "-o", whole};
    one.insert(one.end(), jobs.begin(), jobs.end());
    ASSERT_EQ(zqhost(one).exit_code, 0);
    for (int id = 1; id <= 3; ++id) {
        const RunResult r = array_task(id, sharded);
        ASSERT_EQ(r.exit_code, 0) << said(r);
        EXPECT_NE(r.out.find("4 of 12 jobs (shard " + std::to_string(id - 1) + "/3)"), std::string::npos) << r.out;
    }
    const RunResult m = zqhost({"manifest", sharded});
    ASSERT_EQ(m.exit_code, 0) << said(m);
    EXPECT_NE(m.out.find("3 shards of a batch of 12 jobs"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("12 files checked (size and SHA-256), 0 do not match"), std::string::npos) << m.out;
    EXPECT_EQ(read_file(sharded + "/manifest.jsonl"), read_file(whole + "/manifest.jsonl"));
    for (const auto &e : fs::directory_iterator(whole))
        if (e.path().extension() == ".wav")
            EXPECT_EQ(read_file(e.path()), read_file(sharded + "/" + e.path().filename().string())) << e.path();

    // Each fault of a copy of the set: exit 1, what is wrong named by job,
    // and no joined manifest written.
    struct Case {
        const char *label;
        std::function<void(const std::string &)> change;
        std::vector<std::string> options;
        const char *says;
    };
    const Case cases[] = {
        {"a file removed", [](const std::string &d) { fs::remove(d + "/00005.wav"); }, {}, "file missing: job 5 (\"00005.wav\")"},
        {"a file cut short", [](const std::string &d) { fs::resize_file(d + "/00007.wav", 100); }, {"--no-hash"},
         "file not the size recorded: job 7 (\"00007.wav\": 100 bytes, not "},
        {"a shard missing", [](const std::string &d) { fs::remove(d + "/manifest.1-of-3.jsonl"); }, {}, "missing: shard 1"},
        {"a shard of another batch",
         [](const std::string &d) {
             // The same names and N, other jobs (another seed).
             const RunResult r = zqhost_in_array(
                 {{"SLURM_ARRAY_TASK_ID", "3"},
                  {"SLURM_ARRAY_TASK_MIN", "1"},
                  {"SLURM_ARRAY_TASK_MAX", "3"},
                  {"SLURM_ARRAY_TASK_COUNT", "3"}},
                 {"batch", osc, "-o", d, "--shard", "auto", "--random", "12", "--seed", "4", "--seconds", "0.05", "-q"});
             ASSERT_EQ(r.exit_code, 0) << said(r);
         },
         {},
         "the shards are of different job lists"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string copy = dir.file(std::string("copy_") + c.label);
        fs::copy(sharded, copy);
        fs::remove(copy + "/manifest.jsonl");
        c.change(copy);
        std::vector<std::string> args = {"manifest", copy};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = zqhost(args);
        EXPECT_EQ(r.exit_code, 1) << said(r);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << said(r);
        EXPECT_NE(r.out.find("manifest: incomplete\n"), std::string::npos) << said(r);
        EXPECT_FALSE(fs::exists(copy + "/manifest.jsonl"));
        // --json: one object, saying the same.
        args.push_back("--json");
        const RunResult j = zqhost(args);
        EXPECT_EQ(j.exit_code, 1) << said(j);
        const auto o = nlohmann::json::parse(j.out);
        EXPECT_EQ(o["complete"], false);
        EXPECT_TRUE(o["joined"].is_null());
    }
    const RunResult j = zqhost({"manifest", sharded, "--json"});
    ASSERT_EQ(j.exit_code, 0) << said(j);
    const auto o = nlohmann::json::parse(j.out);
    EXPECT_EQ(o["complete"], true);
    EXPECT_EQ(o["jobs"], 12);
    EXPECT_EQ(o["checked_files"], 12);
    EXPECT_EQ(o["joined"], sharded + "/manifest.jsonl");
}

TEST(BatchManifest, UsageErrors) {
    Scratch dir;
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"manifest"}, "DIR is required"},
        {{"manifest", dir.file("none")}, "is not a folder"},
        {{"manifest", dir.path().string(), "--hash"}, "--hash"},
    };
    for (const auto &c : cases) {
        const RunResult r = zqhost(c.args);
        EXPECT_EQ(r.exit_code, 2) << said(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << said(r);
    }
    // A folder without shards is no usage error: there is nothing to join.
    const RunResult empty = zqhost({"manifest", dir.path().string()});
    EXPECT_EQ(empty.exit_code, 1) << said(empty);
    EXPECT_NE(empty.out.find("no shard manifests"), std::string::npos) << said(empty);
    // --shard auto outside an array: refused before anything is rendered,
    // with the variables it read.
    const RunResult outside =
        zqhost_in_array({}, {"batch", osc, "--notes", "60", "-o", dir.file("out"), "--shard", "auto"});
    EXPECT_EQ(outside.exit_code, 2) << said(outside);
    EXPECT_NE(outside.err.find("--shard auto: this is no task of a Slurm job array"), std::string::npos) << said(outside);
    EXPECT_NE(outside.err.find("SLURM_ARRAY_TASK_ID unset"), std::string::npos) << said(outside);
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

}  // namespace
}  // namespace render_test
