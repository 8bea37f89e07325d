// --shard K/N and --shard auto: the shard a Slurm array task renders, from
// the array's variables, every one of them checked.
#include <batch/batch_shard.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace torvu::host;

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays valid after a temporary such as
// the result of array() is gone. A name not in the map gives nullopt, while a name held with an
// empty value gives an empty string. The cases below need that difference: the first is reported
// as unset, the second as not a whole number.
EnvironmentLookup lookup(const Env &env) {
    return [env](const char *name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// An array as sbatch --array=FIRST-LAST[:STEP] sets it for task `id`.
Env array(const char *id, const char *min, const char *max, const char *step, const char *count) {
    Env e;
    const std::pair<const char *, const char *> vars[] = {{"SLURM_ARRAY_TASK_ID", id},
                                                          {"SLURM_ARRAY_TASK_MIN", min},
                                                          {"SLURM_ARRAY_TASK_MAX", max},
                                                          {"SLURM_ARRAY_TASK_STEP", step},
                                                          {"SLURM_ARRAY_TASK_COUNT", count}};
    // A null argument leaves its variable out of the map, which is how a case says "unset"; an
    // empty string still sets it.
    for (const auto &[name, value] : vars)
        if (value) e[name] = value;
    return e;
}

// The shard is the task's place in its array, counted from 0: K = (id - min) / step and N = (max -
// min) / step + 1. For 10-40:10 and task 40 that is 30 / 10 = 3 of 30 / 10 + 1 = 4.
TEST(SlurmArrayShard, EveryTaskOfAnArrayGetsItsOwnShard) {
    struct Case {
        const char *label;
        Env env;
        BatchShard want;
    };
    // Step or count may be missing, as the other gives it. With the step alone, 0-3 by 1 makes 3 /
    // 1 + 1 = 4 tasks. With the count alone, 0-6 in 4 tasks has a step of 6 / (4 - 1) = 2, so task
    // 6 is shard 3. An array of one task leaves count - 1 at 0, so its step can't come from that
    // division, and the answer must still be 0 of 1.
    const Case cases[] = {
        {"0-3, first", array("0", "0", "3", "1", "4"), {0, 4}},
        {"0-3, last", array("3", "0", "3", "1", "4"), {3, 4}},
        {"1-4 starts at shard 0", array("1", "1", "4", "1", "4"), {0, 4}},
        {"1-4, last", array("4", "1", "4", "1", "4"), {3, 4}},
        {"0-6:2, task 4", array("4", "0", "6", "2", "4"), {2, 4}},
        {"10-40:10, task 40", array("40", "10", "40", "10", "4"), {3, 4}},
        {"step alone", array("2", "0", "3", "1", nullptr), {2, 4}},
        {"count alone", array("6", "0", "6", nullptr, "4"), {3, 4}},
        {"one task", array("7", "7", "7", "1", "1"), {0, 1}},
        {"one task, count alone", array("7", "7", "7", nullptr, "1"), {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const BatchShard got = parse_shard("auto", lookup(c.env));
        EXPECT_EQ(got.k, c.want.k);
        EXPECT_EQ(got.n, c.want.n);
    }
}

// Every refusal names the variables it read and what they held.
TEST(SlurmArrayShard, WhatIsNoArrayTaskIsRefusedWithTheVariablesRead) {
    struct Case {
        const char *label;
        Env env;
        const char *says;
    };
    // The cases go from unreadable values through missing ones to values that contradict each
    // other. 4294967296 is 2^32, one more than 32 unsigned bits hold. In "min after max" id 3 is
    // below min 4 as well, but the message has to speak of the bounds. A list such as 1,2,7 gives
    // min 1, max 7, step 1 and count 3, where (7 - 1) / 1 + 1 = 7 tasks are expected, so it is
    // refused. With the count alone, 7 / (3 - 1) leaves a remainder, and 0-4000000 makes 4000001
    // shards.
    const Case cases[] = {
        {"no array", {}, "this is no task of a Slurm job array"},
        {"a job that is no array task", {{"SLURM_JOB_ID", "12"}}, "SLURM_ARRAY_TASK_ID unset"},
        {"id not a number", array("x", "0", "3", "1", "4"), "SLURM_ARRAY_TASK_ID is not a whole number"},
        {"negative", array("-1", "0", "3", "1", "4"), "SLURM_ARRAY_TASK_ID is not a whole number"},
        {"sign", array("+1", "0", "3", "1", "4"), "SLURM_ARRAY_TASK_ID is not a whole number"},
        {"space", array("1 ", "0", "3", "1", "4"), "SLURM_ARRAY_TASK_ID is not a whole number"},
        {"empty", array("", "0", "3", "1", "4"), "SLURM_ARRAY_TASK_ID is not a whole number"},
        {"past 32 bits", array("4294967296", "0", "3", "1", "4"), "SLURM_ARRAY_TASK_ID is not a whole number"},
        {"min not a number", array("1", "0.5", "3", "1", "4"), "SLURM_ARRAY_TASK_MIN is not a whole number"},
        {"step not a number", array("1", "0", "3", "one", "4"), "SLURM_ARRAY_TASK_STEP is not a whole number"},
        {"count not a number", array("1", "0", "3", "1", "4x"), "SLURM_ARRAY_TASK_COUNT is not a whole number"},
        {"no min", array("1", nullptr, "3", "1", "4"), "SLURM_ARRAY_TASK_MIN unset"},
        {"no max", array("1", "0", nullptr, "1", "4"), "SLURM_ARRAY_TASK_MAX unset"},
        {"neither step nor count", array("1", "0", "3", nullptr, nullptr), "_STEP or _COUNT"},
        {"min after max", array("3", "4", "3", "1", "1"), "first task is after its last"},
        {"id below min", array("0", "1", "4", "1", "4"), "outside its array"},
        {"id above max", array("5", "1", "4", "1", "4"), "outside its array"},
        {"step 0", array("1", "0", "3", "0", "4"), "step is 0"},
        {"id between steps", array("3", "0", "6", "2", "4"), "not one of its array's steps"},
        {"max between steps", array("0", "0", "7", "2", "4"), "not a whole number of steps"},
        {"count of an uneven list", array("2", "1", "7", "1", "3"), "the array has 3 tasks, not the 7"},
        {"count 0", array("1", "0", "3", nullptr, "0"), "no tasks"},
        {"uneven count alone", array("0", "0", "7", nullptr, "3"), "not evenly spaced"},
        {"count of one over a span", array("0", "0", "3", nullptr, "1"), "the array has 1 tasks, not the 4"},
        {"more shards than jobs a batch has", array("0", "0", "4000000", "1", nullptr), "at most 1000000 shards"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            parse_shard("auto", lookup(c.env));
            // Reached only if parse_shard returned. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            const std::string m = e.what();
            // A search with rfind from position 0 can match only at the start, so this checks the
            // prefix.
            EXPECT_EQ(m.rfind("--shard auto: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
            // The variables read, each with its value or "unset".
            for (const char *v : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_MAX",
                                  "SLURM_ARRAY_TASK_STEP", "SLURM_ARRAY_TASK_COUNT"}) {
                const auto it = c.env.find(v);
                // All five variables must be shown, not just the one at fault. An empty value
                // appears as NAME="", which keeps it apart from "NAME unset".
                const std::string shown = it == c.env.end() ? std::string(v) + " unset" : std::string(v) + "=\"" + it->second + "\"";
                EXPECT_NE(m.find(shown), std::string::npos) << m;
            }
        }
    }
}

TEST(ShardOption, KOfNAndItsRefusals) {
    // With no variables set, nothing but the text itself can give these shards.
    const auto none = lookup({});
    EXPECT_EQ(parse_shard("0/1", none), (BatchShard{0, 1}));
    EXPECT_EQ(parse_shard("2/3", none), (BatchShard{2, 3}));
    EXPECT_EQ(parse_shard("999999/1000000", none), (BatchShard{999999, 1000000}));
    // K/N is K/N inside an array too: the array's variables are not read.
    EXPECT_EQ(parse_shard("1/2", lookup(array("x", "", "", "", ""))), (BatchShard{1, 2}));
    struct Case {
        const char *text, *says;
    };
    // K ends at N - 1, so 2/2 is told 0..1 and 999999/1000000 above is the last shard of the
    // largest N. 0/0 is blamed on N, as no K would fit it, and 1/2/3 on N too. The word auto is
    // matched by case, so AUTO is refused.
    const Case cases[] = {
        {"1", "--shard must be K/N (K from 0 to N-1) or auto"}, {"", "--shard must be K/N"},
        {"AUTO", "--shard must be K/N"},  {"2/2", "--shard K must be a whole number 0..1"},
        {"0/0", "--shard N must be"},     {"0/1000001", "--shard N must be"},
        {"-1/2", "--shard K must be"},    {"1/2/3", "--shard N must be"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_shard(c.text, none);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // K stands in the names as counted from 0, without padding. The manifest and the record differ
    // only in their extension, .jsonl and .json.
    EXPECT_EQ(shard_manifest_name({2, 4}), "manifest.2-of-4.jsonl");
    EXPECT_EQ(shard_record_name({2, 4}), "manifest.2-of-4.json");
}

}  // namespace
