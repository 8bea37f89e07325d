/*
 * Turns the text of the --shard option into a shard number and count, either split from K/N or
 * worked out from Slurm's array variables. parse_shard hands "auto" to slurm_array_shard, which
 * reads its variables once through the given lookup and then tests them in an order where later
 * tests rely on earlier ones. A failed test there ends in refuse, which throws with all the
 * variables read. No state is kept between calls.
 */
#include "batch_shard.h"
#include "batch_plan.h"

#include <common/text_out.h>

#include <cstdlib>
#include <vector>

namespace torvu::host {

namespace {

// The array variables, in the order a message lists them.
constexpr const char *id_var = "SLURM_ARRAY_TASK_ID";
constexpr const char *min_var = "SLURM_ARRAY_TASK_MIN";
constexpr const char *max_var = "SLURM_ARRAY_TASK_MAX";
constexpr const char *step_var = "SLURM_ARRAY_TASK_STEP";
constexpr const char *count_var = "SLURM_ARRAY_TASK_COUNT";

// Slurm numbers an array's tasks with 32-bit values.
constexpr uint64_t max_task_value = 0xFFFFFFFFu;

// A variable as read: its text, and its value when that is a whole number
// 0..max_task_value written in decimal digits only.
struct Read {
    const char *name;
    std::optional<std::string> text;
    std::optional<uint64_t> value;
};

Read read_var(const EnvironmentLookup &env, const char *name) {
    Read r{name, env(name), std::nullopt};
    // 4294967295 has 10 digits, so this limit also keeps v from overflowing. Text refused here
    // stays in r.text without a value, which is how slurm_array_shard tells a bad value from an
    // unset one.
    if (!r.text || r.text->empty() || r.text->size() > 10) return r;
    uint64_t v = 0;
    for (char c : *r.text) {
        if (c < '0' || c > '9') return r;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v <= max_task_value) r.value = v;
    return r;
}

[[noreturn]] void refuse(const std::string &why, const std::vector<Read> &read) {
    std::string vars;
    for (const auto &r : read) {
        if (!vars.empty()) vars += ", ";
        vars += r.name;
        if (r.text) {
            vars += '=';
            vars += quoted_text(*r.text, 40);
        } else {
            vars += " unset";
        }
    }
    throw UsageError("--shard auto: " + why + " (read " + vars + ")");
}

uint64_t whole(const std::string &text, const char *what, uint64_t min, uint64_t max) {
    return whole_option(text, what, min, max);
}

}  // namespace

std::optional<std::string> process_environment(const char *name) {
    const char *v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

BatchShard slurm_array_shard(const EnvironmentLookup &env) {
    const std::vector<Read> read = {read_var(env, id_var), read_var(env, min_var), read_var(env, max_var),
                                    read_var(env, step_var), read_var(env, count_var)};
    const Read &id = read[0], &min = read[1], &max = read[2], &step = read[3], &count = read[4];
    // Tested first, so that a run outside an array gets this answer and no complaint about another
    // variable. After the loop below, a variable that has text also has a value, so id.value needs
    // no test of its own.
    if (!id.text) refuse("this is no task of a Slurm job array (sbatch --array); give --shard K/N outside one", read);
    for (const auto &r : read)
        if (r.text && !r.value)
            refuse(std::string(r.name) + " is not a whole number 0.." + std::to_string(max_task_value), read);
    if (!min.value || !max.value) refuse("Slurm sets SLURM_ARRAY_TASK_MIN and _MAX in an array task", read);
    if (!step.value && !count.value)
        refuse("Slurm sets SLURM_ARRAY_TASK_STEP or _COUNT in an array task: without either the array's tasks "
               "are not known",
               read);
    if (*min.value > *max.value) refuse("the array's first task is after its last", read);
    if (*id.value < *min.value || *id.value > *max.value) refuse("the task is outside its array", read);
    const uint64_t span = *max.value - *min.value;
    uint64_t stride = 0;
    // The step is preferred, and a count then only confirms the result. Without a step, MIN 0, MAX
    // 6 and COUNT 4 give a stride of 6 / 3 = 2.
    if (step.value) {
        stride = *step.value;
        if (stride == 0) refuse("the array's step is 0", read);
    } else if (*count.value == 0) {
        refuse("the array has no tasks", read);
    } else if (*count.value == 1) {
        // A lone task has no gap to divide. Stride 1 makes n equal span + 1, so a count of 1 with
        // MIN and MAX apart fails the count test below.
        stride = 1;
    } else if (span % (*count.value - 1) != 0 || span == 0) {
        refuse("the array's tasks are not evenly spaced from its first to its last", read);
    } else {
        // The count is at least 2 and the span a nonzero multiple of count - 1, so the stride is
        // at least 1 and can be divided by.
        stride = span / (*count.value - 1);
    }
    if (span % stride != 0)
        refuse("the array's last task is not a whole number of steps from its first", read);
    if ((*id.value - *min.value) % stride != 0) refuse("the task is not one of its array's steps", read);
    const uint64_t n = span / stride + 1;
    // Tasks 1, 2 and 7 with step 1 and count 3 pass the tests above but give n = 7: four of those
    // shards would have no task.
    if (count.value && *count.value != n)
        refuse("the array has " + std::to_string(*count.value) + " tasks, not the " + std::to_string(n) +
                   " from its first to its last in even steps: give each task --shard K/N",
               read);
    if (n > batch_max_jobs)
        refuse("the array has " + std::to_string(n) + " tasks; a batch has at most " +
                   std::to_string(batch_max_jobs) + " shards",
               read);
    // Task 4 of the array 0-6:2 becomes shard 4 / 2 = 2 of 4.
    return {(*id.value - *min.value) / stride, n};
}

BatchShard parse_shard(const std::string &text, const EnvironmentLookup &env) {
    if (text == "auto") return slurm_array_shard(env);
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        throw UsageError("--shard must be K/N (K from 0 to N-1) or auto, not " + quoted_text(text, 60));
    BatchShard s;
    // N is read before K because K's upper limit is N - 1, which cannot wrap as N is at least 1.
    s.n = whole(text.substr(slash + 1), "--shard N", 1, batch_max_jobs);
    s.k = whole(text.substr(0, slash), "--shard K", 0, s.n - 1);
    return s;
}

// shard_file_name in manifest_join.cpp takes these names apart again, so both sides must keep the
// same form.
std::string shard_manifest_name(const BatchShard &s) {
    return "manifest." + std::to_string(s.k) + "-of-" + std::to_string(s.n) + ".jsonl";
}

std::string shard_record_name(const BatchShard &s) {
    return "manifest." + std::to_string(s.k) + "-of-" + std::to_string(s.n) + ".json";
}

}  // namespace torvu::host
