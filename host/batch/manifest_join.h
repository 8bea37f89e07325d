// The shards of a batch joined and checked: what `zqhost manifest DIR`
// does once every task of a sharded batch (zqhost batch --shard K/N, or a
// Slurm array with --shard auto) has run.
//
// Each shard K of N leaves in the output folder its manifest,
// manifest.K-of-N.jsonl (one line per job it finished, batch_run.h), and
// its record, manifest.K-of-N.json: one JSON object
//   {"shard": K, "shards": N, "jobs": <the whole batch's job count>,
//    "batch": <batch_identity: 64 hex digits>}
// written before its first job, so that shards of another job list or of
// another N are told from the shards of this one, and a job missing at the
// end of a shard is seen.
//
// check_shard_manifests reads every shard's record and manifest (each line
// at most batch_max_manifest_line bytes, at most batch_max_jobs jobs) and
// checks that:
//   * the shards are all of one N and one batch, and none is missing or
//     still running (its manifest is locked, on Linux);
//   * every job of the batch has exactly one line, in its own shard, and
//     no manifest ends in a line cut short;
//   * every job is done (status "ok" or "silent"; "failed", "crashed",
//     "timeout" and "non_finite" are failed jobs);
//   * every file a line lists is a regular file inside the folder with the
//     size and (unless `hash` is off) the SHA-256 it records.
// When the set is complete (all but failed jobs checked out), its lines in
// job order are the manifest that one uninterrupted run of the whole batch
// writes, byte for byte (write_joined_manifest).
//
//   Thread     any; a ManifestJoin is a value. check_shard_manifests hashes
//              files on `threads` threads of its own, joined before it
//              returns.
//   Real-time  no: files, threads, allocation.
#pragma once

#include "batch_plan.h"
#include "batch_shard.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvu::host {

// The largest record a shard writes, in bytes: one short line.
inline constexpr size_t batch_max_record_bytes = 4096;

// What a shard records of its batch.
struct ShardRecord {
    BatchShard shard;
    uint64_t jobs = 0;  // of the whole batch, 1..batch_max_jobs
    std::string batch;  // batch_identity
};

// The SHA-256 of every job's settings line (job_settings, without MIDI
// digests, which a shard takes of its own jobs only), in job order: the
// same for every shard of one batch, and for no other batch.
std::string batch_identity(const std::vector<BatchJob> &all_jobs, const BatchSettings &s);

// A record as its file holds it (one JSON line, with its newline), and
// read back. parse_shard_record throws std::runtime_error saying what is
// wrong.
std::string shard_record_text(const ShardRecord &r);
ShardRecord parse_shard_record(const std::string &text);

struct ManifestJoinOptions {
    bool hash = true;      // false: sizes only
    unsigned threads = 0;  // files hashed at once; 0: one per core (at most 16)
};

// A file a job's line lists that does not match it.
struct OutputProblem {
    enum Kind { missing, not_a_file, wrong_size, wrong_hash, unreadable };
    uint64_t index = 0;
    std::string file;
    Kind kind = missing;
    uint64_t expected_bytes = 0, bytes = 0;  // wrong_size
    std::string detail;                      // unreadable: why
};

struct ManifestJoin {
    std::string folder;
    uint64_t shards = 0, jobs = 0;  // 0 until known
    std::string batch;
    bool hashed = true;
    // What keeps the shards from being joined at all, one message each:
    // shards of different N or of another job list, a record that is
    // missing or unreadable, lines that are not a job's of their shard.
    std::vector<std::string> errors;
    std::vector<uint64_t> missing_shards;    // no manifest
    std::vector<uint64_t> running_shards;    // a batch still holds its lock
    std::vector<uint64_t> truncated_shards;  // the manifest ends in a line cut short
    // Sorted job indices. missing_jobs leaves out the jobs of missing
    // shards; duplicate_jobs are recorded more than once (a shard whose
    // run did not finish).
    std::vector<uint64_t> missing_jobs, failed_jobs, duplicate_jobs;
    std::vector<OutputProblem> outputs;  // by job index
    uint64_t checked_outputs = 0;        // files compared with their lines

    // Where each job's line is, by index (for write_joined_manifest).
    struct Line {
        uint32_t shard = 0;
        uint32_t length = 0;
        uint64_t offset = 0;
    };
    std::vector<Line> lines;

    // Every job has one line, every listed file matches: the joined
    // manifest can be written (failed jobs are on it, as one run lists them).
    bool complete() const;
    // complete() and no job failed.
    bool ok() const { return complete() && failed_jobs.empty(); }
};

// Reads and checks the shards in `folder` (see above). Throws
// std::runtime_error only when the folder cannot be listed; everything
// else it finds is in the result.
ManifestJoin check_shard_manifests(const std::string &folder, const ManifestJoinOptions &options = {});

// Writes the joined manifest through `write` (called with pieces of it, in
// order), reading each line again from its shard's manifest; throws
// std::runtime_error when a manifest changed since it was checked. Only
// for a complete() join.
void write_joined_manifest(const ManifestJoin &join, const std::function<void(const char *, size_t)> &write);

// "job 5", "jobs 3-7, 12": sorted indices, runs compressed; past
// `max_runs` runs, "… (N more)".
std::string job_ranges_text(const std::vector<uint64_t> &sorted, size_t max_runs = 20);

// The result as zqhost manifest reports it: lines of text, and the same as
// one JSON object.
std::string manifest_join_text(const ManifestJoin &join, const std::string &written);
nlohmann::ordered_json manifest_join_json(const ManifestJoin &join, const std::string &written);

}  // namespace torvu::host
