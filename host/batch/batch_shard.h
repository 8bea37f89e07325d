// Which shard of a batch a run renders: `--shard K/N`, or `--shard auto`,
// which takes it from the Slurm job array the run is a task of.
//
// An array of tasks MIN, MIN+STEP, ..., MAX (sbatch --array=0-3, 1-4,
// 0-6:2) gives its tasks the shards 0..N-1 of N in that order, so that
// every job of the batch is rendered by exactly one task. Slurm tells a
// task where it stands in its array through SLURM_ARRAY_TASK_ID,
// SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_MAX and SLURM_ARRAY_TASK_STEP
// (and SLURM_ARRAY_TASK_COUNT); every one that is set is checked (a whole
// number, in range, consistent with the others), and one array whose tasks
// are no even steps (--array=1,2,7) is refused rather than leaving jobs out.
//
//   Thread     any; pure functions of their arguments (the lookup is
//              called during the call only).
//   Real-time  no: they allocate and throw.
#pragma once

#include <options/option_values.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace torvu::host {

struct BatchShard {
    uint64_t k = 0, n = 1;  // shard k of n, k < n
    bool operator==(const BatchShard &o) const { return k == o.k && n == o.n; }
};

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char *name)>;

// The environment of this process (getenv).
std::optional<std::string> process_environment(const char *name);

// The shard a Slurm array task renders, from `env`. Throws UsageError
// naming the variables read and their values when they do not describe a
// task of an array, or describe it inconsistently; at most
// batch_max_jobs shards.
BatchShard slurm_array_shard(const EnvironmentLookup &env);

// `--shard` as given: "K/N" (K from 0 to N-1, N at most batch_max_jobs) or
// "auto" (slurm_array_shard). Throws UsageError.
BatchShard parse_shard(const std::string &text, const EnvironmentLookup &env);

// The file a shard's manifest has in the output folder,
// "manifest.K-of-N.jsonl", and the file beside it that says which batch it
// is of (its job count, and the digest of the whole job list),
// "manifest.K-of-N.json".
std::string shard_manifest_name(const BatchShard &s);
std::string shard_record_name(const BatchShard &s);

}  // namespace torvu::host
