// zqhost manifest DIR: joins the shard manifests that `zqhost batch
// --shard` (or a Slurm array with --shard auto) left in DIR into
// DIR/manifest.jsonl, the manifest one run of the whole batch writes, and
// checks every file they list.
#include "cli_util.h"
#include "commands.h"

#include <CLI/CLI.hpp>
#include <batch/manifest_join.h>
#include <common/text_out.h>
#if TORVU_HAVE_OUTPUT_FILE
#include <files/output_file.h>
#endif

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace torvu::cli {
namespace {

namespace host = torvu::host;

// Filled by CLI11 during the parse and read by the callback. Hashing is on unless --no-hash turns
// it off.
struct ManifestArgs {
    std::string dir;
    bool no_hash = false, json = false;
};

// Checks the shards, writes the joined manifest if the set is complete, then reports. A failed
// write is kept as text until the report, so the findings about the shards are shown either way.
int run_manifest_command(const ManifestArgs &a) {
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a missing or unreadable DIR ends
    // in this message and exit status 2.
    if (!std::filesystem::is_directory(std::filesystem::u8path(a.dir), ec)) {
        std::fprintf(stderr, "zqhost: error: %s is not a folder\n", host::quoted_text(a.dir).c_str());
        return exit_usage;
    }
    host::ManifestJoinOptions o;
    o.hash = !a.no_hash;
    const host::ManifestJoin join = host::check_shard_manifests(a.dir, o);
    // Stays empty until the manifest is finished. The report receives it as the path written, and
    // the exit status depends on it.
    std::string written;
    std::string write_error;
    if (join.complete()) {
        // dir cannot be empty here, since an empty path is no folder, so back() is valid.
        // "dataset" gains a slash and "dataset/" keeps the one it has.
        const std::string path = (a.dir.back() == '/' ? a.dir : a.dir + "/") + host::batch_manifest_name;
#if TORVU_HAVE_OUTPUT_FILE
        try {
            host::OutputFile out(path);
            // The joined lines arrive in pieces and go straight to the file.
            host::write_joined_manifest(join, [&](const char *p, size_t n) { out.write(p, n); });
            // finish() comes before written is set: if it throws, the path is never reported as
            // written.
            out.finish();
            written = path;
        } catch (const std::exception &e) {
            // Caught here rather than in run_reporting_errors, which would end the command before
            // its report.
            write_error = e.what();
        }
#else
        write_error = "this build of zqhost checks shards but writes the joined manifest only on Linux";
#endif
    }
    if (a.json) {
        nlohmann::ordered_json j = host::manifest_join_json(join, written);
        // With --json the write error joins the "errors" list, so stdout still carries a single
        // object.
        if (!write_error.empty()) j["errors"].push_back(write_error);
        // An indent of -1 puts the object on one line. The replace handler substitutes bytes that
        // are not UTF-8, such as those in odd file names, where the default would throw.
        std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
        std::string text = host::manifest_join_text(join, written);
        std::fputs(text.c_str(), stdout);
        if (!write_error.empty())
            std::fprintf(stderr, "zqhost: error: cannot write the joined manifest: %s\n", printable(write_error).c_str());
    }
    std::fflush(stdout);
    // Success needs both a join without findings and a written manifest. A set that checks out but
    // could not be written exits 1.
    return join.ok() && !written.empty() ? exit_ok : exit_failure;
}

void add_manifest(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("manifest", "Join the shard manifests of a batch into one and check every "
                                               "file they list");
    // Shared with the callback, which runs after this function has returned.
    auto a = std::make_shared<ManifestArgs>();
    cmd->add_option("DIR", a->dir, "The batch's output folder")->required();
    cmd->add_flag("--no-hash", a->no_hash, "Check the files' sizes only, not their SHA-256 (for very large sets)");
    cmd->add_flag("--json", a->json, "Report as one JSON object");
    cmd->footer(
        "The shards of a batch (zqhost batch --shard K/N, or --shard auto in a Slurm job\n"
        "array) each leave DIR/manifest.K-of-N.jsonl and DIR/manifest.K-of-N.json, the\n"
        "record of which batch it is of. When every shard of one N and one job list is\n"
        "there, every job has one line, and every file a line lists exists with its size\n"
        "and SHA-256, their lines are written in job order to DIR/manifest.jsonl (whole\n"
        "or not at all): byte for byte the manifest of one run of the whole batch.\n"
        "\n"
        "It reports, by job number (\"jobs 3-7, 12\"): missing shards, shards still\n"
        "running, manifests that end in a partial line, jobs not done, jobs recorded\n"
        "twice (a shard that did not finish), failed jobs (failed, crashed, timeout,\n"
        "non_finite), and files missing or not the size or SHA-256 recorded. Shards of\n"
        "different N or of another job list are an error, not joined. A shard that did\n"
        "not finish is finished with the same zqhost batch command and --resume.\n"
        "--json prints the same as one JSON object: complete, joined (the manifest\n"
        "written, or null), shards, jobs, batch, hashed, errors, missing_shards,\n"
        "running_shards, truncated_shards, missing_jobs, duplicate_jobs and failed_jobs\n"
        "(as [first, last] ranges), checked_files and mismatched_files.\n"
        "\n"
        "Examples:\n"
        "  zqhost manifest dataset\n"
        "  zqhost manifest dataset --no-hash --json\n"
        "\n"
        "Exit status: 0 the set is complete, every job done and every file matches (the\n"
        "joined manifest written), 1 anything else, 2 a usage error (DIR not a folder).");
    // An exception from the shard check becomes a message and an exit status here.
    cmd->callback([a, &exit_code] { exit_code = run_reporting_errors([&] { return run_manifest_command(*a); }); });
}

// 27 places it after batch (25) and before validate (30) in --help.
const command_registration manifest_registration{27, add_manifest};

}  // namespace
}  // namespace torvu::cli
