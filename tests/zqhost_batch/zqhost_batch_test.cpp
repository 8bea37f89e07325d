// zqhost batch as a user runs it: a grid and its manifest checked against
// the files, shards that add up to the whole batch, --resume, failed jobs
// among good ones, files that appear whole, the same bits on 1 and 4
// workers and in process, jobs whose plugin crashes or hangs, MIDI jobs,
// and jobs files that are refused.
#include "render_support.h"

#include <io/audio_io.h>
#include <nlohmann/json.hpp>
#include <batch/batch_run.h>
#include <batch/sha256.h>
#include <files/output_file.h>
#include <plugin/plugin_library.h>
#include <common/command_line.h>
#include <common/decibels.h>
#include <common/text_out.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#if !defined(_WIN32)
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

extern char **environ;

namespace render_test {
namespace {

using ojson = nlohmann::ordered_json;

const std::string osc = TORVU_OSC_VOICE_1B_PATH;
const std::string tpl = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH;

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string said(const RunResult &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::vector<ojson> manifest(const std::string &path) {
    std::vector<ojson> lines;
    std::stringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) lines.push_back(ojson::parse(l));
    return lines;
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

#if !defined(_WIN32)  // posix_spawn
// Starts zqhost with its stdin on /dev/null, stdout on `out_fd` (-1:
// /dev/null) and stderr into the file `err_path` ("": /dev/null).
pid_t start_zqhost(const std::vector<std::string> &args, int out_fd = -1, const std::string &err_path = "") {
    return zqhost_test::start_program(ZQHOST_PATH, args, out_fd, err_path);
}
#endif

// Hidden files in a batch's output folder: temporary files left behind.
std::vector<std::string> hidden_files(const std::string &out) {
    std::vector<std::string> left;
    if (!fs::exists(out)) return left;
    for (const auto &e : fs::directory_iterator(out))
        if (e.path().filename().string()[0] == '.') left.push_back(e.path().filename().string());
    return left;
}

// A small grid of the oscillator: 2 notes x 2 velocities x 2 fm values.
const std::vector<std::string> grid = {"--notes", "48:60:12", "--velocities", "64,127", "--param", "fm=0.1:0.6:2",
                                       "--param", "cutoff=0.7", "--seconds", "0.25", "--format", "s24"};

TEST(BatchGrid, ManifestDescribesEveryFile) {
    Scratch dir;
    const std::string out = dir.file("out");
    const RunResult r = zqhost(cat({"batch", osc, "-o", out, "--jobs", "3"}, grid));
    ASSERT_EQ(r.exit_code, 0) << said(r);
    const auto lines = manifest(out + "/manifest.jsonl");
    ASSERT_EQ(lines.size(), 8u);
    std::set<std::string> files{"manifest.jsonl"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const ojson &l = lines[i];
        SCOPED_TRACE(l.dump());
        EXPECT_EQ(l["index"], i) << "in job order";
        EXPECT_EQ(l["status"], "ok");
        const std::string file = l["file"];
        files.insert(file);
        EXPECT_EQ(l["notes"][0], i < 4 ? 48 : 60);
        EXPECT_EQ(l["velocity"], i / 2 % 2 ? 127 : 64);
        EXPECT_EQ(float(l["params"]["fm"].get<double>()), i % 2 ? 0.6f : 0.1f);
        EXPECT_EQ(l["params"]["cutoff"], 0.7);
        EXPECT_EQ(l["params"]["res"], 0.5) << "parameters not set keep their reset value";
        EXPECT_EQ(l["mods"]["detune"], 0.0);
        EXPECT_EQ(l["format"], "s24");
        EXPECT_EQ(l["rate"], 48000.0);
        // The file is what the line says.
        torvu::host::FileDigest d;
        ASSERT_TRUE(torvu::host::digest_file(out + "/" + file, d));
        EXPECT_EQ(l["bytes"], d.bytes);
        EXPECT_EQ(l["sha256"], d.sha256);
        const Audio a = read_audio(out + "/" + file);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.info.frames, 12000 + 240) << "0.25 s and the 5 ms release";
        EXPECT_EQ((a.info.format & SF_FORMAT_SUBMASK), SF_FORMAT_PCM_24);
        EXPECT_EQ(l["frames"], a.info.frames);
        EXPECT_DOUBLE_EQ(l["duration"].get<double>(), double(a.info.frames) / 48000.0);
        double sum = 0;
        for (float x : a.samples) sum += double(x) * double(x);
        const double rms = std::sqrt(sum / double(a.samples.size()));
        EXPECT_NEAR(l["peak"].get<double>(), peak(a.samples), 1e-6);
        EXPECT_NEAR(l["rms"].get<double>(), rms, 1e-6 + rms * 1e-4);
        EXPECT_NEAR(l["peak_dbfs"].get<double>(), 20 * std::log10(peak(a.samples)), 1e-3);
        EXPECT_GT(peak(a.samples), 1e-4) << "silent";
    }
    std::set<std::string> listed;
    for (const auto &n : fs::directory_iterator(out)) listed.insert(n.path().filename().string());
    EXPECT_EQ(listed, files) << "nothing else in the folder (no temporary files)";
    EXPECT_NE(r.out.find("batch: 8 of 8 jobs: 8 rendered, 0 skipped, 0 failed"), std::string::npos) << r.out;
}

// The same manifest and files from one job at a time in this process and
// from 1 and 4 workers (and 4 threads in process).
TEST(BatchGrid, SameBitsOnOneAndFourThreads) {
    Scratch dir;
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"in_process_1", {"--in-process", "--jobs", "1"}},
        {"workers_1", {"--jobs", "1"}},
        {"workers_4", {"--jobs", "4"}},
        {"in_process_4", {"--in-process", "--jobs", "4"}},
    };
    for (const auto &[name, args] : runs) {
        const RunResult r = zqhost(cat(cat({"batch", osc, "-o", dir.file(name)}, args), grid));
        ASSERT_EQ(r.exit_code, 0) << name << "\n" << said(r);
    }
    const std::string one = read_file(dir.file("in_process_1/manifest.jsonl"));
    EXPECT_FALSE(one.empty());
    for (const auto &[name, args] : runs) {
        EXPECT_EQ(one, read_file(dir.file(name + "/manifest.jsonl"))) << name << ": digests, levels and order alike";
        for (const auto &l : manifest(dir.file("in_process_1/manifest.jsonl"))) {
            const std::string f = l["file"];
            EXPECT_EQ(read_file(dir.file("in_process_1/" + f)), read_file(dir.file(name + "/" + f))) << name << " " << f;
        }
    }
}

TEST(BatchShard, HalvesAddUpToTheWhole) {
    Scratch dir;
    ASSERT_EQ(zqhost(cat({"batch", osc, "-o", dir.file("whole")}, grid)).exit_code, 0);
    std::map<uint64_t, std::string> halves;  // index -> manifest line
    for (const char *k : {"0", "1"}) {
        const RunResult r = zqhost(cat({"batch", osc, "-o", dir.file("half"), "--shard", std::string(k) + "/2"}, grid));
        ASSERT_EQ(r.exit_code, 0) << said(r);
        const auto lines = manifest(dir.file(std::string("half/manifest.") + k + "-of-2.jsonl"));
        EXPECT_EQ(lines.size(), 4u);
        for (const auto &l : lines) {
            EXPECT_EQ(l["index"].get<uint64_t>() % 2, uint64_t(k[0] - '0'));
            EXPECT_TRUE(halves.emplace(l["index"].get<uint64_t>(), l.dump()).second) << "in one half only";
        }
    }
    const auto whole = manifest(dir.file("whole/manifest.jsonl"));
    ASSERT_EQ(halves.size(), whole.size());
    for (const auto &l : whole) {
        EXPECT_EQ(halves[l["index"].get<uint64_t>()], l.dump());
        const std::string f = l["file"];
        EXPECT_EQ(read_file(dir.file("half/" + f)), read_file(dir.file("whole/" + f))) << f;
    }
}

// The shards of an array start at once into a folder none has made yet:
// each makes it or finds it made, and none fails for the other.
TEST(BatchShard, ShardsStartedTogetherShareTheNewFolder) {
    for (int round = 0; round < 10; ++round) {
        Scratch dir;
        const std::string out = dir.file("set");
        constexpr int shards = 8;
        std::vector<RunResult> results(shards);
        std::vector<std::thread> runs;
        for (int k = 0; k < shards; ++k)
            runs.emplace_back([&, k] {
                results[size_t(k)] = zqhost({"batch", osc, "-o", out, "--notes", "60:67", "--seconds", "0.05", "-q",
                                             "--in-process", "--shard", std::to_string(k) + "/" + std::to_string(shards)});
            });
        for (auto &t : runs) t.join();
        for (const auto &r : results) EXPECT_EQ(r.exit_code, 0) << said(r);
    }
}

TEST(BatchResume, SkipsWhatIsDoneAndRedoesTheRest) {
    Scratch dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(zqhost(cat({"batch", osc, "-o", out}, grid)).exit_code, 0);
    const std::string first = read_file(out + "/manifest.jsonl");
    const auto lines = manifest(out + "/manifest.jsonl");
    const std::string removed = lines[1]["file"], cut = lines[5]["file"], changed_file = lines[6]["file"];
    fs::remove(out + "/" + removed);
    fs::resize_file(out + "/" + cut, fs::file_size(out + "/" + cut) - 100);
    {
        // Other samples of the same size.
        std::fstream f(out + "/" + changed_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.write("\x7f\x7f\x7f", 3);
    }

    const RunResult r = zqhost(cat({"batch", osc, "-o", out, "--resume"}, grid));
    ASSERT_EQ(r.exit_code, 0) << said(r);
    EXPECT_NE(r.out.find("3 rendered, 5 skipped, 0 failed"), std::string::npos) << r.out;
    for (const auto &f : {removed, cut, changed_file}) EXPECT_NE(r.out.find("ok      " + f), std::string::npos) << r.out;
    EXPECT_EQ(read_file(out + "/manifest.jsonl"), first) << "the manifest of a fresh run";

    // Another setting for every job: nothing matches.
    const RunResult changed = zqhost(cat(cat({"batch", osc, "-o", out, "--resume"}, grid), {"--release", "10"}));
    ASSERT_EQ(changed.exit_code, 0) << said(changed);
    EXPECT_NE(changed.out.find("8 rendered, 0 skipped"), std::string::npos) << changed.out;
    // Without --resume everything is rendered again.
    const RunResult again = zqhost(cat({"batch", osc, "-o", out}, grid));
    EXPECT_NE(again.out.find("8 rendered, 0 skipped"), std::string::npos) << again.out;
}

#if !defined(_WIN32)  // signals, /dev/null and wait statuses of a started zqhost
// Ctrl-C (SIGINT), or the SIGTERM a scheduler sends a task it preempts or
// whose time is up, in the middle of a batch: the jobs finished so far are
// on record (one whole line each), no temporary file is left, and --resume
// finishes the batch as one run would have.
class BatchInterrupt : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(BatchResume, BatchInterrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

TEST_P(BatchInterrupt, AnInterruptedRunKeepsWhatItFinished) {
    const int sig = GetParam();
    Scratch dir;
    const std::string out = dir.file("out");
    const std::vector<std::string> jobs = {"--notes", "30:70", "--seconds", "1", "--format", "s16", "--jobs", "2"};
    std::vector<std::string> argv_s = cat({ZQHOST_PATH, "batch", osc, "-o", out}, jobs);
    const std::string err_path = dir.file("stderr.txt");
    const pid_t pid = start_zqhost(std::vector<std::string>(argv_s.begin() + 1, argv_s.end()), -1, err_path);
    ASSERT_GT(pid, 0);
    // Wait for a few finished jobs, then interrupt. The wait is bounded by
    // the clock, not by a count of naps, which a loaded machine stretches.
    int status = 0;
    bool exited = false, three_done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        const std::string m = read_file(out + "/manifest.jsonl");
        if ((three_done = std::count(m.begin(), m.end(), '\n') >= 3)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited) {
        ::kill(pid, sig);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    if (exited || !WIFSIGNALED(status)) GTEST_SKIP() << "the batch ended before it was interrupted";
    ASSERT_TRUE(three_done) << "fewer than 3 jobs finished in 120 s";
    EXPECT_EQ(WTERMSIG(status), sig);

    size_t done = 0;
    for (const auto &l : manifest(out + "/manifest.jsonl")) {
        ASSERT_EQ(l["status"], "ok");
        EXPECT_TRUE(read_audio(out + "/" + l["file"].get<std::string>()).ok);
        ++done;
    }
    EXPECT_GE(done, 3u);
    EXPECT_LT(done, 41u);
    // It says how far it got and how to go on: the same words, quoted for
    // a shell, and --resume.
    std::string command;
    for (const auto &w : argv_s) command += (command.empty() ? "" : " ") + torvu::host::shell_word(w);
    const std::string err = read_file(err_path);
    const auto at = err.find("zqhost: interrupted: ");
    ASSERT_NE(at, std::string::npos) << err;
    const size_t said_done = std::stoul(err.substr(at + 21));
    EXPECT_TRUE(said_done == done || said_done + 1 == done) << err << "manifest lines: " << done;
    EXPECT_NE(err.find(" of 41 jobs done; to continue: " + command + " --resume\n"), std::string::npos) << err;
    for (const auto &e : fs::directory_iterator(out))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();

    const RunResult rest = zqhost(cat({"batch", osc, "-o", out, "--resume"}, jobs));
    ASSERT_EQ(rest.exit_code, 0) << said(rest);
    EXPECT_NE(rest.out.find(std::to_string(41 - done) + " rendered, " + std::to_string(done) + " skipped"),
              std::string::npos)
        << said(rest);
    ASSERT_EQ(zqhost(cat({"batch", osc, "-o", dir.file("whole")}, jobs)).exit_code, 0);
    EXPECT_EQ(read_file(out + "/manifest.jsonl"), read_file(dir.file("whole/manifest.jsonl")));
}

// The output folder is looked through once per run, not once per job: 64
// jobs into a folder of 3,000 other files read about as many entries as the
// folder holds (once for the final manifest, once more with resume), not 64
// times as many. Counted in this process, with the jobs rendered on its
// own threads.
TEST(BatchResume, AFullFolderIsListedOncePerRun) {
    using namespace torvu::host;
    Scratch dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    constexpr size_t others = 3000, count = 64;
    for (size_t i = 0; i < others; ++i) std::ofstream(out + "/other" + std::to_string(i) + ".txt") << "x";
    const auto plugin = Plugin::load(tpl);
    std::vector<BatchJob> jobs(count);
    for (size_t i = 0; i < count; ++i) {
        jobs[i].index = i;
        jobs[i].name = "j" + std::to_string(i) + ".wav";
        jobs[i].notes = {uint8_t(40 + i % 40)};
        jobs[i].seconds = 0.005;
    }
    BatchSettings settings;
    settings.plugin_id = plugin->id();
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "resume" : "fresh");
        BatchRunOptions o;
        o.out_dir = out;
        o.threads = 2;
        o.resume = resume;
        // With resume, every job is done already except the one whose file is gone.
        if (resume) fs::remove(out + "/j7.wav");
        const uint64_t before = stale_scan_entries();
        const BatchSummary sum = run_batch(plugin, jobs, settings, o);
        const uint64_t read = stale_scan_entries() - before;
        EXPECT_EQ(sum.rendered, resume ? 1u : count);
        EXPECT_EQ(sum.failed, 0u);
        const uint64_t listing = others + count + 4;  // the manifest, its temporary file, "." and ".."
        EXPECT_LE(read, (resume ? 2 : 1) * listing) << "entries read for " << count << " jobs";
    }
}

// A batch killed outright (SIGKILL: no handler runs) leaves the temporary
// files of the jobs it was rendering. The next run with --resume removes
// exactly those, says how many, and finishes with the manifest of a run
// that was never interrupted; a live process's file of the same name and a
// dead one's of another name stay.
TEST(BatchResume, AKilledRunsTemporaryFilesAreRemovedOnResume) {
    Scratch dir;
    const std::string out = dir.file("out");
    const std::vector<std::string> jobs = {"--notes", "30:50", "--seconds", "1", "--format", "s16",
                                           "--jobs", "4", "--in-process"};
    const pid_t pid = start_zqhost(cat({"batch", osc, "-o", out}, jobs));
    ASSERT_GT(pid, 0);
    const auto partials = [&] {
        std::vector<std::string> found;
        for (const auto &n : hidden_files(out))
            if (n.find(".zqhost-partial-") != std::string::npos) found.push_back(n);
        return found;
    };
    // Until two jobs are on record and others are being written.
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) GTEST_SKIP() << "the batch ended before it was killed";
        const std::string m = read_file(out + "/manifest.jsonl");
        ready = std::count(m.begin(), m.end(), '\n') >= 2 && partials().size() >= 2;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ready) << "the batch did not get going in 120 s";
    ::kill(pid, SIGKILL);
    ASSERT_EQ(status_text(wait_status(pid)), "killed by " + std::string(strsignal(SIGKILL)));
    const std::vector<std::string> left = partials();
    ASSERT_FALSE(left.empty());
    for (const auto &n : left) EXPECT_NE(n.find("-" + std::to_string(pid) + "-"), std::string::npos) << n;

    // A run still alive (this test) writing a job's name, and a dead run's
    // file of a name this batch does not have.
    const std::string live = ".00003_n33_v100.wav.zqhost-partial-" + std::to_string(getpid()) + "-abc123";
    const std::string other = ".other.wav.zqhost-partial-99999999-abc123";
    write_text(out + "/" + live, "half");
    write_text(out + "/" + other, "half");

    const RunResult rest = zqhost(cat({"batch", osc, "-o", out, "--resume"}, jobs));
    ASSERT_EQ(rest.exit_code, 0) << said(rest);
    EXPECT_NE(rest.err.find("zqhost: removed " + std::to_string(left.size()) +
                            " temporary file(s) that an interrupted run left in " + out + "\n"),
              std::string::npos)
        << said(rest) << "left: " << left.size();
    std::vector<std::string> after = hidden_files(out);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{live, other}));
    ASSERT_EQ(zqhost(cat({"batch", osc, "-o", dir.file("whole")}, jobs)).exit_code, 0);
    EXPECT_EQ(read_file(out + "/manifest.jsonl"), read_file(dir.file("whole/manifest.jsonl")));
}

// A manifest that ends in a line cut short (a run killed, or a full disk,
// while it wrote the line): --resume reads it as if the line were not there,
// says so, renders that job again, and ends with the manifest of a run that
// was never interrupted. Cut in the middle (not JSON), and cut just before
// its newline (JSON, but not a whole line).
TEST(BatchResume, AManifestEndingInAPartialLineIsReadWithoutIt) {
    Scratch dir;
    const std::vector<std::string> jobs = {"--notes", "40:45", "--seconds", "0.05", "--in-process"};
    ASSERT_EQ(zqhost(cat({"batch", tpl, "-o", dir.file("whole")}, jobs)).exit_code, 0);
    const std::string whole = read_file(dir.file("whole/manifest.jsonl"));
    std::vector<std::string> lines;
    std::stringstream in(whole);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);
    for (const bool in_the_middle : {true, false}) {
        SCOPED_TRACE(in_the_middle ? "cut in the middle" : "cut before its newline");
        const std::string out = dir.file(in_the_middle ? "middle" : "end");
        fs::create_directories(out);
        for (const auto &l : lines) {
            const std::string name = ojson::parse(l)["file"];
            fs::copy_file(dir.file("whole/" + name), out + "/" + name);
        }
        write_text(out + "/manifest.jsonl", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" +
                                                (in_the_middle ? lines[3].substr(0, lines[3].size() / 2) : lines[3]));
        const RunResult r = zqhost(cat({"batch", tpl, "-o", out, "--resume"}, jobs));
        ASSERT_EQ(r.exit_code, 0) << said(r);
        EXPECT_NE(r.err.find("zqhost: warning: the manifest ended in a partial line"), std::string::npos) << said(r);
        EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << said(r);
        EXPECT_NE(r.out.find("3 rendered, 3 skipped"), std::string::npos) << said(r);
        EXPECT_EQ(read_file(out + "/manifest.jsonl"), whole);
    }
}

// A full disk while the manifest is written (a small RLIMIT_FSIZE, with
// SIGXFSZ ignored, so that writes past it fail as on a full disk): the
// lines that fit are whole, the one cut short is taken back, and --resume
// then finishes the batch as one run would have.
TEST(BatchResume, AManifestLineCutShortIsTakenBack) {
    Scratch dir;
    const std::string out = dir.file("out");
    const std::vector<std::string> jobs = {"--notes", "40:47", "--seconds", "0.01", "--in-process", "--jobs", "1"};
    std::vector<std::string> argv_s = cat({ZQHOST_PATH, "batch", tpl, "-o", out}, jobs);
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each job's file is larger than the limit (it fails), its line of
        // about 500 bytes is not: some lines fit, one is cut short.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit small{1500, 1500};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(ZQHOST_PATH, argv.data());
        ::_exit(127);
    }
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127) << status_text(status);
    const std::string m = read_file(out + "/manifest.jsonl");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), '\n') << "the manifest ends in a partial line: ..." << m.substr(m.size() - std::min<size_t>(m.size(), 80));
    size_t whole_lines = 0;
    std::stringstream in(m);
    for (std::string l; std::getline(in, l); ++whole_lines) {
        const ojson j = ojson::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << l;
        EXPECT_EQ(j.value("status", ""), "failed") << l;
    }
    EXPECT_GE(whole_lines, 1u);
    EXPECT_LT(whole_lines, 8u);
    EXPECT_TRUE(hidden_files(out).empty());

    const RunResult rest = zqhost(cat({"batch", tpl, "-o", out, "--resume"}, jobs));
    ASSERT_EQ(rest.exit_code, 0) << said(rest);
    EXPECT_EQ(rest.err.find("partial line"), std::string::npos) << said(rest);
    ASSERT_EQ(zqhost(cat({"batch", tpl, "-o", dir.file("whole")}, jobs)).exit_code, 0);
    EXPECT_EQ(read_file(out + "/manifest.jsonl"), read_file(dir.file("whole/manifest.jsonl")));
}

// SIGINT or SIGTERM (in turn) at a random moment of many short batches (41
// jobs of 10 ms on 8 threads, so that temporary files are made all the
// time): wherever it falls, no temporary file is left in the output folder,
// and the manifest holds whole lines only. At most 80 batches, or about 30 s.
TEST(BatchResume, ShortBatchesInterruptedAtRandomMomentsLeaveNoTemporaryFile) {
    Scratch dir;
    const std::vector<std::string> jobs = {"--notes", "40:80", "--seconds", "0.01", "--jobs", "8"};
    std::mt19937 rng(std::random_device{}());
    // How long one batch takes here, uninterrupted, start to end.
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult whole = zqhost(cat({"batch", tpl, "-o", dir.file("whole")}, jobs));
    ASSERT_EQ(whole.exit_code, 0) << said(whole);
    const auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0, interrupted = 0;
    while (rounds < 80 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        const std::string out = dir.file("run" + std::to_string(rounds++));
        const int sig = rounds % 2 ? SIGINT : SIGTERM;
        const pid_t pid = start_zqhost(cat({"batch", tpl, "-o", out}, jobs));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % uint64_t(whole_us.count() + 1)));
        ::kill(pid, sig);
        const int status = wait_status(pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig) << status_text(status);
            ++interrupted;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
        }
        const auto left = hidden_files(out);
        ASSERT_TRUE(left.empty()) << "batch " << rounds << ", " << status_text(status) << ", left " << left.size()
                                  << " files, such as " << left.front();
        const std::string m = read_file(out + "/manifest.jsonl");
        EXPECT_TRUE(m.empty() || m.back() == '\n') << "batch " << rounds << ", " << status_text(status);
        std::stringstream lines(m);
        for (std::string l; std::getline(lines, l);) EXPECT_TRUE(ojson::accept(l)) << l;
    }
    EXPECT_GE(interrupted, rounds / 4) << "of " << rounds << " batches; one takes " << whole_us.count() << " us";
}

// zqhost batch ... | head -1: the reader goes away, the first line written
// ends the batch by SIGPIPE, and the jobs still rendering on the other
// threads leave no temporary file.
TEST(BatchResume, AClosedPipeOnStandardOutputLeavesNoTemporaryFile) {
    Scratch dir;
    const std::string out = dir.file("out");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid =
        start_zqhost({"batch", osc, "-o", out, "--notes", "30:70", "--seconds", "1", "--jobs", "4"}, fds[1]);
    ::close(fds[1]);
    ::close(fds[0]);
    ASSERT_GT(pid, 0);
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status_text(status);
    EXPECT_EQ(hidden_files(out), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(out + "/manifest.jsonl"));
}
#endif

TEST(BatchFailures, AFailedJobDoesNotStopTheOthers) {
    Scratch dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    write_text(out + "/keep.wav", "the user's own file");
    write_text(dir.file("jobs.json"), R"({"defaults": {"seconds": 0.1}, "jobs": [
        {"name": "first.wav", "note": 60},
        {"name": "keep.wav", "midi": "missing.mid"},
        {"name": "third.wav", "notes": [60, 64, 67], "params": {"amp": 0.25}},
        {"name": "long.wav", "note": 60, "seconds": 600}
    ]})");
    const RunResult r = zqhost({"batch", tpl, dir.file("jobs.json"), "-o", out, "--rate", "96000", "--jobs", "2"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
#if defined(_WIN32)
    // The jobs file's folder and the name, joined as the path was given.
    EXPECT_NE(r.err.find("job 1 (keep.wav): cannot read MIDI file " + dir.path().string()), std::string::npos) << said(r);
    EXPECT_NE(r.err.find("missing.mid: no such file"), std::string::npos) << said(r);
#else
    EXPECT_NE(r.err.find("job 1 (keep.wav): cannot read MIDI file " + dir.file("missing.mid")), std::string::npos)
        << said(r);
#endif
    EXPECT_NE(r.err.find("job 3 (long.wav): the render would be"), std::string::npos) << said(r);
    EXPECT_NE(r.out.find("2 rendered, 0 skipped, 2 failed"), std::string::npos) << said(r);
    EXPECT_EQ(read_file(out + "/keep.wav"), "the user's own file") << "a failed job replaces nothing";
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << "amp 0.25 is in range";
    EXPECT_FALSE(fs::exists(out + "/long.wav"));
    const auto lines = manifest(out + "/manifest.jsonl");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["status"], "ok");
    EXPECT_EQ(lines[1]["status"], "failed");
    EXPECT_NE(lines[1]["error"].get<std::string>().find("missing.mid"), std::string::npos);
    EXPECT_FALSE(lines[1].contains("sha256"));
    EXPECT_EQ(lines[2]["status"], "ok");
    EXPECT_EQ(lines[2]["notes"], ojson::parse("[60,64,67]"));
    EXPECT_EQ(lines[3]["status"], "failed");
    const Audio a = read_audio(out + "/third.wav");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.info.samplerate, 96000);

    // The failed jobs are tried again by --resume, the good ones skipped.
    MidiBuilder().event(0, {0x90, 57, 100}).event(96, {0x80, 57, 0}).write(dir.file("missing.mid"));
    const RunResult again = zqhost({"batch", tpl, dir.file("jobs.json"), "-o", out, "--rate", "96000", "--resume"});
    EXPECT_EQ(again.exit_code, 1) << said(again);
    EXPECT_NE(again.out.find("1 rendered, 2 skipped, 1 failed"), std::string::npos) << said(again);
    EXPECT_NE(read_file(out + "/keep.wav"), "the user's own file");
    EXPECT_TRUE(read_audio(out + "/keep.wav").ok);
}

TEST(BatchFiles, MidiChordsAndFoldersInsideTheOutputFolder) {
    Scratch dir;
    fs::create_directories(dir.file("songs"));
    // A note of half a second (96 ticks at 96 per quarter and 120 bpm).
    MidiBuilder().event(0, {0x90, 57, 127}).event(96, {0x80, 57, 0}).write(dir.file("songs/a.mid"));
    write_text(dir.file("songs/jobs.json"), R"([
        {"name": "midi/a.wav", "midi": "a.mid"},
        {"name": "midi/deeper/c.wav", "note": 57, "velocity": 127, "seconds": 0.5}
    ])");
    const RunResult r = zqhost({"batch", tpl, dir.file("songs/jobs.json"), "-o", dir.file("out"), "--release", "0"});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    const Audio a = read_audio(dir.file("out/midi/a.wav")), c = read_audio(dir.file("out/midi/deeper/c.wav"));
    ASSERT_TRUE(a.ok && c.ok);
    EXPECT_EQ(a.info.frames, 24000);
    EXPECT_EQ(a.samples, c.samples) << "the MIDI note and the same note from the jobs file";
    const auto lines = manifest(dir.file("out/manifest.jsonl"));
    torvu::host::FileDigest midi;
    ASSERT_TRUE(torvu::host::digest_file(dir.file("songs/a.mid"), midi));
    EXPECT_EQ(lines.at(0)["midi_sha256"], midi.sha256);

#if !defined(_WIN32)  // symbolic links
    // A folder part that is a link leads nowhere outside.
    fs::create_directories(dir.file("elsewhere"));
    fs::create_directories(dir.file("out2"));
    fs::create_directory_symlink(dir.file("elsewhere"), dir.file("out2/midi"));
    const RunResult link = zqhost({"batch", tpl, dir.file("songs/jobs.json"), "-o", dir.file("out2")});
    EXPECT_EQ(link.exit_code, 1) << said(link);
    EXPECT_NE(link.err.find("is not a folder"), std::string::npos) << said(link);
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));

    // So does a link at a file's own name: the job fails, the target stays.
    fs::create_directories(dir.file("out3/midi"));
    write_text(dir.file("elsewhere/target.wav"), "not to be replaced");
    fs::create_symlink(dir.file("elsewhere/target.wav"), dir.file("out3/midi/a.wav"));
    const RunResult file_link = zqhost({"batch", tpl, dir.file("songs/jobs.json"), "-o", dir.file("out3")});
    EXPECT_EQ(file_link.exit_code, 1) << said(file_link);
    EXPECT_NE(file_link.err.find("job 0 (midi/a.wav)"), std::string::npos) << said(file_link);
    EXPECT_NE(file_link.err.find("symbolic link"), std::string::npos) << said(file_link);
    EXPECT_EQ(read_file(dir.file("elsewhere/target.wav")), "not to be replaced");
    EXPECT_TRUE(read_audio(dir.file("out3/midi/deeper/c.wav")).ok) << "the other job is done";
#endif
}

#if !defined(_WIN32)  // FIFOs and /dev/null
// A FIFO, a folder or a device at a job's name fails that job as its file
// is opened: nothing waits for a reader of the FIFO or goes into the device.
TEST(BatchFiles, NoFifoFolderOrDeviceAtAJobsName) {
    Scratch dir;
    const std::string out = dir.file("out");
    fs::create_directories(out + "/folder.wav");
    ASSERT_EQ(::mkfifo((out + "/fifo.wav").c_str(), 0600), 0);
    std::vector<std::string> refused = {"fifo.wav", "folder.wav"};
    struct stat null_st{};
    ASSERT_EQ(::stat("/dev/null", &null_st), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((out + "/device.wav").c_str(), S_IFCHR | 0666, null_st.st_rdev), 0) << std::strerror(errno);
        refused.push_back("device.wav");
    }
    write_text(dir.file("jobs.json"), R"({"defaults": {"seconds": 0.1, "note": 60}, "jobs": [
        {"name": "fifo.wav"}, {"name": "folder.wav"}, {"name": "device.wav"}, {"name": "ok.wav"}
    ]})");
    const RunResult r = zqhost({"batch", tpl, dir.file("jobs.json"), "-o", out});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    for (const auto &name : refused)
        EXPECT_NE(r.err.find(out + "/" + name + " exists and is not a regular file (a device, FIFO or folder)"),
                  std::string::npos)
            << name << "\n" << said(r);
    EXPECT_TRUE(fs::is_fifo(out + "/fifo.wav"));
    EXPECT_TRUE(fs::is_directory(out + "/folder.wav"));
    if (::geteuid() == 0) {
        struct stat st{};
        ASSERT_EQ(::lstat((out + "/device.wav").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, null_st.st_rdev);
    }
    EXPECT_TRUE(read_audio(out + "/ok.wav").ok) << "the other job is done";
    for (const auto &e : fs::directory_iterator(out))
        EXPECT_EQ(e.path().filename().string().find(".zqhost-partial-"), std::string::npos) << e.path();
}
#endif

// Files appear under their names only when whole: a watcher sees every
// output either absent or complete.
TEST(BatchFiles, EveryFileAppearsWhole) {
    Scratch dir;
    const std::string out = dir.file("out");
    std::atomic<bool> done{false};
    RunResult r;
    std::thread run([&] {
        r = zqhost({"batch", osc, "--notes", "40:63", "--seconds", "1", "-o", out, "--jobs", "2", "--format", "s16"});
        done = true;
    });
    std::set<std::string> seen;
    size_t looks = 0;
    while (!done) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(out, ec)) {
            const std::string name = e.path().filename().string();
            if (name[0] == '.' || name.rfind("manifest", 0) == 0 || seen.count(name)) continue;
            // A file the system will not open at this moment is looked at
            // again: on Windows another process that has it open (the batch
            // hashing it) can make an open fail with a sharing violation for
            // a moment. A file that opens must be whole, and one that opens
            // but is no audio file yet is a fault.
            SF_INFO info{};
            SNDFILE *opened = sf_open(e.path().string().c_str(), SFM_READ, &info);
            if (!opened) {
                const std::string why = sf_strerror(nullptr);
                if (why.rfind("System error", 0) == 0) continue;
                ADD_FAILURE() << name << " is not a complete audio file yet: " << why;
                seen.insert(name);
                continue;
            }
            std::vector<float> samples(size_t(info.frames) * size_t(info.channels));
            const sf_count_t got = sf_readf_float(opened, samples.data(), info.frames);
            sf_close(opened);
            ++looks;
            EXPECT_EQ(got, info.frames) << name << " is not a complete audio file yet";
            EXPECT_EQ(info.frames, 48000 + 240) << name;
            seen.insert(name);
        }
    }
    run.join();
    ASSERT_EQ(r.exit_code, 0) << said(r);
    std::printf("saw %zu files while the batch ran\n", looks);
}

TEST(BatchLevels, GainAndNormalizeApplyToEveryJob) {
    Scratch dir;
    const std::vector<std::string> jobs = {"--notes", "45,69", "--param", "fm=0.3", "--seconds", "0.3"};
    ASSERT_EQ(zqhost(cat({"batch", osc, "-o", dir.file("plain")}, jobs)).exit_code, 0);
    ASSERT_EQ(zqhost(cat({"batch", osc, "-o", dir.file("gain"), "--gain", "6"}, jobs)).exit_code, 0);
    const RunResult norm = zqhost(cat({"batch", osc, "-o", dir.file("norm"), "--normalize", "-3"}, jobs));
    ASSERT_EQ(norm.exit_code, 0) << said(norm);
    const auto plain = manifest(dir.file("plain/manifest.jsonl")), gain = manifest(dir.file("gain/manifest.jsonl")),
               normalized = manifest(dir.file("norm/manifest.jsonl"));
    ASSERT_EQ(plain.size(), 2u);
    for (size_t i = 0; i < plain.size(); ++i) {
        const std::string f = plain[i]["file"];
        const Audio p = read_audio(dir.file("plain/" + f)), g = read_audio(dir.file("gain/" + f)),
                    n = read_audio(dir.file("norm/" + f));
        ASSERT_TRUE(p.ok && g.ok && n.ok);
        EXPECT_NEAR(20 * std::log10(peak(g.samples) / peak(p.samples)), 6.0, 0.01) << f;
        EXPECT_NEAR(20 * std::log10(peak(n.samples)), -3.0, 0.01) << f;
        EXPECT_NEAR(normalized[i]["peak_dbfs"].get<double>(), -3.0, 0.01);
        EXPECT_NEAR(normalized[i]["normalize_gain_db"].get<double>(), -3.0 - plain[i]["peak_dbfs"].get<double>(), 0.01);
        EXPECT_EQ(gain[i]["gain_db"], 6.0);
        EXPECT_TRUE(plain[i]["gain_db"].is_null());
    }
    // Values outside 0..1 are played, and named once per parameter.
    const RunResult wide = zqhost({"batch", osc, "--list", "--notes", "60,61,62", "--param", "fm=-1,0.5",
                                   "--param", "res=2"});
    EXPECT_EQ(wide.exit_code, 0) << said(wide);
    EXPECT_NE(wide.err.find("warning: fm is outside its range 0 to 1 in 3 job(s) (job 0: -1)"), std::string::npos)
        << said(wide);
    EXPECT_NE(wide.err.find("warning: res is outside its range 0 to 1 in 6 job(s) (job 0: 2)"), std::string::npos)
        << said(wide);
    // Another level is another job for --resume.
    const RunResult again = zqhost(cat({"batch", osc, "-o", dir.file("norm"), "--normalize", "-6", "--resume"}, jobs));
    EXPECT_NE(again.out.find("2 rendered, 0 skipped"), std::string::npos) << said(again);
}

// ------------------------------------------------------- what was written

// The levels of a file as libsndfile reads it back, integers / 2^15 or
// 2^23 for PCM.
struct ReadLevels {
    double peak = 0, rms = 0;
    bool ok = false;
};
ReadLevels levels_of(const std::string &path) {
    ReadLevels l;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return l;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    // libsndfile gives PCM as integers at the top of an int.
    const double scale = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 ? 2147483648.0 : 0;
    double sum = 0;
    int64_t n = 0;
    std::vector<int> ints(4096);
    std::vector<float> floats(4096);
    for (;;) {
        sf_count_t got = scale ? sf_read_int(f, ints.data(), 4096) : sf_read_float(f, floats.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            const double x = scale ? double(ints[size_t(i)]) / scale : double(floats[size_t(i)]);
            if (!std::isfinite(x)) continue;
            l.peak = std::max(l.peak, std::fabs(x));
            sum += x * x;
            ++n;
        }
    }
    sf_close(f);
    l.rms = n ? std::sqrt(sum / double(n)) : 0;
    l.ok = true;
    return l;
}

// Jobs that clip, are silent or hold NaN: the manifest measures the file
// written (as libsndfile reads it back), keeps the signal's own peak, and
// names the job's status; NaN fails the batch, silence does not.
TEST(BatchLevels, ManifestMeasuresWhatWasWritten) {
    struct Case {
        const char *label;
        std::string lib, jobs;
        std::vector<std::string> args;
        int exit_code;
        const char *status;  // of every job
        bool clips;
    };
    const std::string loud = R"("params": {"fm": 0.5, "flt_off": 0.5, "vsync_off": 0.5})";
    const Case cases[] = {
        {"s16_over_full_scale", osc, R"([{"name": "a.wav", "note": 60, "seconds": 0.3, )" + loud + "}]",
         {"--format", "s16"}, 0, "ok", true},
        {"flac_by_default_24_bit", osc, R"([{"name": "a.flac", "note": 60, "seconds": 0.3, )" + loud + "}]", {}, 0,
         "ok", true},
        {"float_keeps_the_signal", osc, R"([{"name": "a.wav", "note": 60, "seconds": 0.3, )" + loud + "}]", {}, 0,
         "ok", false},
        {"silent", tpl, R"([{"name": "a.wav", "note": 60, "seconds": 0.1, "params": {"amp": 0}}])", {}, 0, "silent",
         false},
        {"non_finite", osc, R"([{"name": "a.wav", "note": 60, "seconds": 0.1, "params": {"color": -5}}])",
         {"--format", "s24"}, 1, "non_finite", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Scratch dir;
        write_text(dir.file("jobs.json"), c.jobs);
        const std::string out = dir.file("out");
        const RunResult r = zqhost(cat({"batch", c.lib, dir.file("jobs.json"), "-o", out}, c.args));
        ASSERT_EQ(r.exit_code, c.exit_code) << said(r);
        const auto lines = manifest(out + "/manifest.jsonl");
        ASSERT_EQ(lines.size(), 1u);
        const ojson &l = lines[0];
        EXPECT_EQ(l["status"], c.status) << l.dump();
        const ReadLevels back = levels_of(out + "/" + l["file"].get<std::string>());
        ASSERT_TRUE(back.ok);
        EXPECT_NEAR(l["peak"].get<double>(), back.peak, 1e-9);
        EXPECT_NEAR(l["rms"].get<double>(), back.rms, 1e-9 + 1e-9 * back.rms);
        if (c.clips) {
            EXPECT_GT(l["clipped"].get<int64_t>(), 0);
            EXPECT_GT(l["signal_peak"].get<double>(), 1.5 * l["peak"].get<double>()) << "how far it clipped";
            EXPECT_GT(l["signal_peak_dbfs"].get<double>(), 0.0);
            EXPECT_NE(r.out.find("samples clip (signal peak "), std::string::npos) << said(r);
        } else if (std::string(c.status) == "ok") {
            EXPECT_EQ(l["signal_peak"].get<double>(), l["peak"].get<double>()) << "float writes the signal";
        }
        if (std::string(c.label) == "flac_by_default_24_bit") {
            EXPECT_EQ(l["format"], "s24");
            EXPECT_NE(r.err.find("note: FLAC holds PCM only: 1 .flac job(s) get 24-bit samples"), std::string::npos)
                << said(r);
        }
        if (std::string(c.status) == "silent") {
            EXPECT_NE(r.out.find("silent  a.wav"), std::string::npos) << said(r);
            EXPECT_NE(r.out.find("(1 silent, 0 with NaN or infinity)"), std::string::npos) << said(r);
        }
        if (std::string(c.status) == "non_finite") {
            EXPECT_GT(l["non_finite"].get<int64_t>(), 0);
            EXPECT_EQ(l["nan"], l["non_finite"]);
            EXPECT_NE(r.err.find("job 0 (a.wav): the sound holds " + torvu::host::grouped(l["nan"].get<int64_t>()) +
                                 " NaN samples"),
                      std::string::npos)
                << said(r);
            EXPECT_EQ(r.out.find("-inf"), std::string::npos) << "NaN is not a level" << said(r);
        }
    }
}

// A job's own normalize level: recorded in the manifest, applied to that
// job alone, and another level is another job for --resume.
TEST(BatchLevels, NormalizePerJob) {
    Scratch dir;
    write_text(dir.file("jobs.json"), R"({"defaults": {"seconds": 0.2, "normalize": -6}, "jobs": [
        {"name": "a.wav", "note": 60},
        {"name": "b.wav", "note": 60, "normalize": -1.5},
        {"name": "c.wav", "note": 60, "normalize": 0}
    ]})");
    const std::string out = dir.file("out");
    const RunResult r = zqhost({"batch", osc, dir.file("jobs.json"), "-o", out, "--normalize", "-20"});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    const auto lines = manifest(out + "/manifest.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    const double want[] = {-6, -1.5, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i]["normalize_dbfs"].get<double>(), want[i]);
        EXPECT_NEAR(lines[i]["peak_dbfs"].get<double>(), want[i], 1e-3);
        EXPECT_NEAR(20 * std::log10(levels_of(out + "/" + lines[i]["file"].get<std::string>()).peak), want[i], 1e-3);
    }
    write_text(dir.file("jobs.json"), R"({"defaults": {"seconds": 0.2, "normalize": -6}, "jobs": [
        {"name": "a.wav", "note": 60},
        {"name": "b.wav", "note": 60, "normalize": -2},
        {"name": "c.wav", "note": 60, "normalize": 0}
    ]})");
    const RunResult again = zqhost({"batch", osc, dir.file("jobs.json"), "-o", out, "--normalize", "-20", "--resume"});
    EXPECT_NE(again.out.find("1 rendered, 2 skipped"), std::string::npos) << said(again);
}

// ---------------------------------------------------------------- workers

const std::string faults = BATCH_FAULTS_PATH;  // tone 0.7..0.8 crashes, 0.9..1 hangs

std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string without_index(ojson line) {
    line.erase("index");
    return line.dump();
}

#if !defined(_WIN32)  // the signals a crashed worker names
// A plugin that crashes in one job and hangs in another: those jobs are
// recorded as such, the others are rendered as they are without the bad
// ones, nothing half-written is left, the batch exits 1, and --resume tries
// only the two again.
// A sanitizer's runtime in zqhost would catch the plugin's SIGSEGV and
// exit; told not to, a worker of a sanitizer build ends by the signal as
// a plain one does.
struct SignalsReachTheWorkers {
    std::vector<std::pair<std::string, std::string>> saved;
    SignalsReachTheWorkers() {
        for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *old = std::getenv(name);
            saved.emplace_back(name, old ? old : "");
            ::setenv(name, ((old && *old ? std::string(old) + ":" : std::string()) + "handle_segv=0").c_str(), 1);
        }
    }
    ~SignalsReachTheWorkers() {
        for (const auto &[name, value] : saved) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
};

TEST(BatchWorkers, ACrashOrAHangFailsItsJobAlone) {
    SignalsReachTheWorkers signals;
    Scratch dir;
    const std::string good = R"(
        {"name": "a.wav", "params": {"tone": 0.25}},
        {"name": "b.wav", "params": {"tone": 0.5}},
        {"name": "c.wav", "note": 72},
        {"name": "d.wav", "params": {"tone": 0.1, "level": 0.9}})";
    write_text(dir.file("jobs.json"), R"({"defaults": {"seconds": 0.2, "note": 60}, "jobs": [
        {"name": "a.wav", "params": {"tone": 0.25}},
        {"name": "crash.wav", "params": {"tone": 0.75}},
        {"name": "b.wav", "params": {"tone": 0.5}},
        {"name": "hang.wav", "params": {"tone": 0.95}},
        {"name": "c.wav", "note": 72},
        {"name": "d.wav", "params": {"tone": 0.1, "level": 0.9}}]})");
    write_text(dir.file("good.json"), R"({"defaults": {"seconds": 0.2, "note": 60}, "jobs": [)" + good + "]}");
    const std::string out = dir.file("out");
    // One worker: the jobs after the crash and the hang show it replaced.
    const RunResult r = zqhost({"batch", faults, dir.file("jobs.json"), "-o", out, "--format", "s16", "--jobs", "1",
                                "--job-timeout", "1"});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    EXPECT_NE(r.out.find("4 rendered, 0 skipped, 2 failed (1 crashed, 1 timed out)"), std::string::npos) << said(r);
    EXPECT_NE(r.err.find("job 1 (crash.wav): the plugin crashed (SIGSEGV) in process_replace"), std::string::npos)
        << said(r);
    EXPECT_NE(r.err.find("job 3 (hang.wav): the job took longer than the job timeout (1 s)"), std::string::npos)
        << said(r);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav", "manifest.jsonl"}))
        << "no temporary file of the crashed or the killed worker";

    const auto lines = manifest(out + "/manifest.jsonl");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1]["status"], "crashed");
    EXPECT_EQ(lines[1]["signal"], "SIGSEGV");
    EXPECT_EQ(lines[3]["status"], "timeout");
    for (size_t i : {1, 3}) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i]["index"], i);
        EXPECT_FALSE(lines[i].contains("sha256"));
        EXPECT_TRUE(lines[i]["error"].is_string());
        EXPECT_EQ(lines[i]["params"]["tone"], i == 1 ? 0.75 : 0.95) << "the settings are recorded all the same";
    }

    // The good jobs as a batch of their own, in process: the same lines but
    // for the index, and the same files.
    const RunResult ref = zqhost({"batch", faults, dir.file("good.json"), "-o", dir.file("ref"), "--format", "s16",
                                  "--in-process", "--jobs", "1"});
    ASSERT_EQ(ref.exit_code, 0) << said(ref);
    const auto ref_lines = manifest(dir.file("ref/manifest.jsonl"));
    ASSERT_EQ(ref_lines.size(), 4u);
    const size_t good_at[] = {0, 2, 4, 5};
    for (size_t k = 0; k < 4; ++k) {
        const ojson &l = lines[good_at[k]];
        EXPECT_EQ(l["status"], "ok");
        EXPECT_EQ(without_index(l), without_index(ref_lines[k]));
        const std::string f = l["file"];
        EXPECT_EQ(read_file(out + "/" + f), read_file(dir.file("ref/" + f))) << f;
    }

    // --resume tries the crashed and the hung job again, and only them.
    const std::string before = read_file(out + "/manifest.jsonl");
    const RunResult again = zqhost({"batch", faults, dir.file("jobs.json"), "-o", out, "--format", "s16",
                                    "--jobs", "3", "--job-timeout", "1", "--resume"});
    EXPECT_EQ(again.exit_code, 1) << said(again);
    EXPECT_NE(again.out.find("0 rendered, 4 skipped, 2 failed (1 crashed, 1 timed out)"), std::string::npos)
        << said(again);
    EXPECT_EQ(read_file(out + "/manifest.jsonl"), before);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "d.wav", "manifest.jsonl"}));
}
#endif

// The lines of `text`, sorted, with `folder` named OUT: what a batch said,
// whatever order its jobs finished in.
std::vector<std::string> sorted_lines(std::string text, const std::string &folder) {
    for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "OUT");
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Worker processes and --in-process give the same manifest, the same files,
// the same exit status and the same words, whatever the jobs' levels and
// statuses: clipped PCM, FLAC's default 24 bits, a job's own normalize,
// silence, NaN, a job that fails.
TEST(BatchWorkers, TheSameManifestFilesAndReportAsInProcess) {
    const std::string loud = R"("params": {"fm": 0.5, "flt_off": 0.5, "vsync_off": 0.5})";
    struct Case {
        const char *label;
        std::string lib, jobs;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> statuses;  // in job order
    };
    const Case cases[] = {
        {"float_and_flac", osc,
         R"({"defaults": {"seconds": 0.2}, "jobs": [
            {"name": "loud.wav", "note": 60, )" + loud + R"(},
            {"name": "loud.flac", "note": 60, )" + loud + R"(},
            {"name": "quiet.wav", "note": 48, "normalize": -12},
            {"name": "nan.wav", "note": 60, "params": {"color": -5}},
            {"name": "gone.wav", "midi": "missing.mid"}]})",
         {}, 1, {"ok", "ok", "ok", "non_finite", "failed"}},
        {"pcm_clips", osc,
         R"({"defaults": {"seconds": 0.2}, "jobs": [
            {"name": "loud.wav", "note": 60, )" + loud + R"(},
            {"name": "a/b/quiet.wav", "notes": [48, 55], "normalize": -3},
            {"name": "nan.wav", "note": 60, "params": {"color": -5}}]})",
         {"--format", "s16"}, 1, {"ok", "ok", "non_finite"}},
        {"silent", tpl,
         R"([{"name": "hush.wav", "note": 60, "seconds": 0.1, "params": {"amp": 0}},
            {"name": "tone.wav", "note": 60, "seconds": 0.1}])",
         {}, 0, {"silent", "ok"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Scratch dir;
        write_text(dir.file("jobs.json"), c.jobs);
        const std::string w = dir.file("w"), p = dir.file("p");
        const RunResult in_workers = zqhost(cat({"batch", c.lib, dir.file("jobs.json"), "-o", w, "--jobs", "3"}, c.args));
        const RunResult in_process =
            zqhost(cat({"batch", c.lib, dir.file("jobs.json"), "-o", p, "--in-process", "--jobs", "1"}, c.args));
        ASSERT_EQ(in_workers.exit_code, c.exit_code) << said(in_workers);
        ASSERT_EQ(in_process.exit_code, c.exit_code) << said(in_process);
        const auto lines = manifest(w + "/manifest.jsonl");
        ASSERT_EQ(lines.size(), c.statuses.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i]["status"], c.statuses[i]) << lines[i].dump();
            if (c.statuses[i] == "failed") continue;
            const std::string f = lines[i]["file"];
            EXPECT_EQ(read_file(w + "/" + f), read_file(p + "/" + f)) << f;
        }
        EXPECT_EQ(read_file(w + "/manifest.jsonl"), read_file(p + "/manifest.jsonl"));
        EXPECT_EQ(sorted_lines(in_workers.out, w), sorted_lines(in_process.out, p)) << said(in_workers);
        EXPECT_EQ(sorted_lines(in_workers.err, w), sorted_lines(in_process.err, p)) << said(in_workers);
    }
}

#if !defined(_WIN32)  // the signals a crashed worker names
// A plugin that crashes in one of its slots: the job's error names the
// slot, as the worker's crash handler read it from the crashing thread
// (a stack overflow too, on the handler's own stack), the manifest keeps
// the signal, and the job beside it is rendered.
TEST(BatchWorkers, ACrashedJobNamesItsSlot) {
    SignalsReachTheWorkers signals;
    struct Case {
        const char *label, *lib, *params, *signal, *slot;
    };
    const Case cases[] = {
        {"process_replace", CRASH_FIXTURE_PROCESS_REPLACE_PATH, "{}", "SIGSEGV", "process_replace"},
        {"note_on", CRASH_FIXTURE_NOTE_ON_PATH, "{}", "SIGSEGV", "note_on"},
        {"prepare_block", CRASH_FIXTURE_PREPARE_BLOCK_PATH, "{}", "SIGABRT", "prepare_block"},
        {"set_param_value", CRASH_FIXTURE_SET_PARAM_VALUE_PATH, R"({"level": 4})", "SIGFPE", "set_param_value"},
        {"stack_overflow", CRASH_FIXTURE_STACK_PATH, "{}", "SIGSEGV", "process_replace"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Scratch dir;
        write_text(dir.file("jobs.json"), std::string(R"({"defaults": {"seconds": 0.5}, "jobs": [
            {"name": "fine.wav", "note": 60},
            {"name": "crash.wav", "note": 64, "params": )") + c.params + "}]}");
        const std::string out = dir.file("out");
        const RunResult r = zqhost({"batch", c.lib, dir.file("jobs.json"), "-o", out, "--jobs", "1"});
        EXPECT_EQ(r.exit_code, 1) << said(r);
        const std::string error = std::string("the plugin crashed (") + c.signal + ") in " + c.slot;
        EXPECT_NE(r.err.find("job 1 (crash.wav): " + error + "\n"), std::string::npos) << said(r);
        const auto lines = manifest(out + "/manifest.jsonl");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]["status"], "ok");
        EXPECT_EQ(lines[1]["status"], "crashed");
        EXPECT_EQ(lines[1]["signal"], c.signal);
        EXPECT_EQ(lines[1]["error"], error);
        EXPECT_EQ(names_in(out), (std::vector<std::string>{"fine.wav", "manifest.jsonl"}));
    }
}
#endif

// A plugin that prints on standard output does not disturb the workers'
// answers: the same manifest and files as in process.
TEST(BatchWorkers, APluginThatPrintsRendersAsInProcess) {
    Scratch dir;
    const std::vector<std::string> jobs = {"--notes", "50:53", "--seconds", "0.1", "--format", "s24"};
    const RunResult w = zqhost(cat({"batch", CHATTY_PATH, "-o", dir.file("w"), "--jobs", "2", "-q"}, jobs));
    const RunResult p = zqhost(cat({"batch", CHATTY_PATH, "-o", dir.file("p"), "--in-process", "--jobs", "1", "-q"}, jobs));
    ASSERT_EQ(w.exit_code, 0) << said(w);
    ASSERT_EQ(p.exit_code, 0) << said(p);
    EXPECT_EQ(read_file(dir.file("w/manifest.jsonl")), read_file(dir.file("p/manifest.jsonl")));
    EXPECT_EQ(manifest(dir.file("w/manifest.jsonl")).size(), 4u);
    for (const auto &l : manifest(dir.file("p/manifest.jsonl"))) {
        const std::string f = l["file"];
        EXPECT_EQ(read_file(dir.file("w/" + f)), read_file(dir.file("p/" + f))) << f;
    }
}

// The processes whose command line holds `text`.
std::vector<std::string> processes_with(const std::string &text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is looked at: its file then reads as
        // an error, and it is not counted.
        std::string cmd;
        try {
            cmd = read_file(e.path().string() + "/cmdline");
        } catch (const std::exception &) {
            continue;
        }
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) != std::string::npos) found.push_back(name + ": " + cmd);
    }
    return found;
}

#if !defined(_WIN32)  // posix_spawn and signals
// SIGTERM to a batch whose worker hangs (no --job-timeout): its workers are
// stopped, nothing half-written is left, and the batch ends by the signal.
TEST(BatchWorkers, ABatchToldToEndStopsItsWorkers) {
    Scratch dir;
    const std::string out = dir.file("out");
    write_text(dir.file("jobs.json"), R"({"defaults": {"seconds": 0.2, "note": 60}, "jobs": [
        {"name": "hang.wav", "params": {"tone": 0.95}}, {"name": "ok.wav"}]})");
    std::vector<std::string> argv_s = {ZQHOST_PATH, "batch", faults, dir.file("jobs.json"), "-o", out, "--jobs", "2"};
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, ZQHOST_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // A failure below must not leave the batch and its hanging worker behind.
    struct KillOnFailure {
        pid_t pid;
        bool done = false;
        ~KillOnFailure() {
            if (done) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } guard{pid};
    // Until the good job is on record and the hanging one has its file open.
    bool ready = false;
    for (int i = 0; i < 20000 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string m = read_file(out + "/manifest.jsonl");
        bool partial = false;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(out, ec))
            if (e.path().filename().string().rfind(".hang.wav.zqhost-partial-", 0) == 0) partial = true;
        ready = std::count(m.begin(), m.end(), '\n') == 1 && partial;
    }
    ASSERT_TRUE(ready) << "the batch did not get to its hanging job";
    // The worker of ok.wav ends, as no job is left for it (it may still be
    // on its way out when its job is on record).
    size_t running = 0;
    for (int i = 0; i < 1000 && (running = processes_with(out).size()) > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(running, 2u) << "the batch and its hanging worker";
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    guard.done = true;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"manifest.jsonl", "ok.wav"}));
    std::vector<std::string> left;
    for (int i = 0; i < 300 && !(left = processes_with(out)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(left.empty()) << "still running: " << left.front();
}
#endif

// ---------------------------------------------------------------- refusals

struct Refusal {
    const char *label;
    std::string jobs;                  // the jobs file ("" for none)
    std::vector<std::string> args;     // after LIB (and the jobs file)
    int exit_code;
    std::vector<std::string> message;  // what stderr must say
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.label; }

const Refusal refusals[] = {
    {"unknown_key", R"([{"name": "a.wav", "note": 60}, {"name": "b.wav", "note": 60, "velocty": 3}])", {}, 2,
     {"job 1", "\"velocty\""}},
    {"wrong_type", R"([{"name": "a.wav", "note": "C4"}])", {}, 2, {"job 0", "\"note\""}},
    {"out_of_range", R"([{"name": "a.wav", "note": 60, "velocity": 128}])", {}, 2, {"job 0", "\"velocity\""}},
    {"nan", R"([{"name": "a.wav", "note": NaN}])", {}, 3, {"not a valid JSON file"}},
    {"not_json", "jobs: [a.wav]", {}, 3, {"not a valid JSON file", "line 1"}},
    {"outside_the_folder", R"([{"name": "../escape.wav", "note": 60}])", {}, 2, {"job 0", "'..'"}},
    {"absolute_name", R"([{"name": "/tmp/x.wav", "note": 60}])", {}, 2, {"job 0", "absolute"}},
    {"backslash", R"([{"name": "a\\b.wav", "note": 60}])", {}, 2, {"job 0", "'\\'"}},
    {"same_file_twice", R"([{"name": "a.wav", "note": 60}, {"name": "A.wav", "note": 61}])", {}, 2, {"job 1"}},
    {"unknown_param", R"([{"name": "a.wav", "note": 60}, {"name": "b.wav", "note": 60, "params": {"fn": 1}}])", {},
     2, {"job 1", "fn", "cutoff"}},
    {"unknown_mod", R"([{"name": "a.wav", "note": 60, "mods": {"amp": 1}}])", {}, 2, {"job 0", "amp", "detune"}},
    {"flac_of_floats", R"([{"name": "a.flac", "note": 60}])", {"--format", "f32"}, 2,
     {"job 0", "FLAC", "--format s24"}},
    {"flac_rate", R"([{"name": "a.flac", "note": 60}])", {"--rate", "700000"}, 2, {"job 0", "655350 Hz"}},
    {"mp3_rate", R"([{"name": "a.mp3", "note": 60}])", {"--rate", "96000"}, 2, {"job 0", "MP3", "44100"}},
    {"rate_fraction", "", {"--notes", "60", "--rate", "44100.5"}, 2, {"--rate", "whole number"}},
    {"normalize_above_full_scale", R"([{"name": "a.wav", "note": 60, "normalize": 1}])", {}, 2,
     {"job 0", "\"normalize\"", "-200 to 0"}},
    {"normalize_too_low", R"({"defaults": {"normalize": -201}, "jobs": [{"name": "a.wav", "note": 60}]})", {}, 2,
     {"defaults", "\"normalize\""}},
    {"normalize_not_a_number", R"([{"name": "a.wav", "note": 60, "normalize": "-1"}])", {}, 2,
     {"job 0", "\"normalize\""}},
    {"normalize_and_gain", R"([{"name": "a.wav", "note": 60, "normalize": -1}])", {"--gain", "-3"}, 2,
     {"job 0", "\"normalize\" does not go with --gain"}},
    {"jobs_file_and_sweeps", R"([{"name": "a.wav", "note": 60}])", {"--notes", "60"}, 2, {"not both"}},
    {"nothing_to_render", "", {}, 2, {"nothing to render"}},
#if defined(_WIN32)
    // Named as the full Windows path it was taken for (a folder of the current drive).
    {"missing_jobs_file", "", {"/nonexistent/jobs.json"}, 3, {":\\nonexistent\\jobs.json"}},
#else
    {"missing_jobs_file", "", {"/nonexistent/jobs.json"}, 3, {"/nonexistent/jobs.json"}},
#endif
    {"shard_past_the_end", "", {"--notes", "60", "--shard", "2/2"}, 2, {"--shard K"}},
    {"shard_not_k_of_n", "", {"--notes", "60", "--shard", "1"}, 2, {"--shard"}},
    {"range_in_a_grid", "", {"--param", "fm=0:1"}, 2, {"--param fm", "LOW:HIGH:COUNT"}},
    {"seed_without_random", "", {"--notes", "60", "--seed", "3"}, 2, {"--seed"}},
    {"negative_seed", "", {"--random", "3", "--seed", "-1"}, 2, {"--seed"}},
    {"nan_sweep", "", {"--param", "fm=nan"}, 2, {"--param fm", "nan"}},
    {"notes_out_of_range", "", {"--notes", "100:130"}, 2, {"--notes", "130"}},
    {"unknown_swept_param", "", {"--random", "2", "--param", "fm2=0:1"}, 2, {"fm2", "cutoff"}},
    {"gain_and_normalize", "", {"--notes", "60", "--gain", "3", "--normalize", "-1"}, 2, {"--normalize"}},
    {"nan_gain", "", {"--notes", "60", "--gain", "nan"}, 2, {"--gain"}},
    {"tail_too_long", "", {"--notes", "60", "--tail", "61"}, 2, {"--tail"}},
    {"job_timeout_zero", "", {"--notes", "60", "--job-timeout", "0"}, 2, {"--job-timeout", "more than 0"}},
    {"job_timeout_negative", "", {"--notes", "60", "--job-timeout", "-5"}, 2, {"--job-timeout"}},
    {"job_timeout_nan", "", {"--notes", "60", "--job-timeout", "nan"}, 2, {"--job-timeout", "finite"}},
    {"job_timeout_over_a_day", "", {"--notes", "60", "--job-timeout", "86401"}, 2, {"--job-timeout", "86400"}},
    {"job_timeout_not_a_number", "", {"--notes", "60", "--job-timeout", "soon"}, 2, {"--job-timeout"}},
    {"job_timeout_in_process", "", {"--notes", "60", "--job-timeout", "5", "--in-process"}, 2,
     {"--job-timeout", "--in-process"}},
};

class BatchRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(BatchRefusals, ExitStatusMessageAndNothingWritten) {
    const Refusal &c = GetParam();
    Scratch dir;
    std::vector<std::string> args{"batch", osc};
    if (!c.jobs.empty()) {
        write_text(dir.file("jobs.json"), c.jobs);
        args.push_back(dir.file("jobs.json"));
    }
    args = cat(cat(args, c.args), {"-o", dir.file("out")});
    const RunResult r = zqhost(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << said(r);
    for (const auto &m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << "'" << m << "'\n" << said(r);
    EXPECT_FALSE(fs::exists(dir.file("out"))) << "refused before anything is made";
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchRefusals, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.label); });

#if !defined(_WIN32)  // the manifest's lock taken with flock
TEST(BatchRefusals, ASecondRunOnTheSameManifest) {
    Scratch dir;
    fs::create_directories(dir.file("out"));
    write_text(dir.file("out/manifest.jsonl"), "{\"file\": \"a line of the running batch\"}\n");
    const int fd = ::open(dir.file("out/manifest.jsonl").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as the running batch holds it
    for (const char *resume : {"--quiet", "--resume"}) {
        const RunResult r = zqhost({"batch", tpl, "--notes", "60", "-o", dir.file("out"), resume});
        EXPECT_EQ(r.exit_code, 1) << said(r);
        EXPECT_NE(r.err.find("another batch is running on " + dir.file("out/manifest.jsonl")), std::string::npos)
            << said(r);
    }
    ::close(fd);
    EXPECT_EQ(read_file(dir.file("out/manifest.jsonl")), "{\"file\": \"a line of the running batch\"}\n");
    EXPECT_FALSE(fs::exists(dir.file("out/00000_n60_v100.wav")));
}
#endif

TEST(BatchRefusals, AnOutputFolderThatIsAFile) {
    Scratch dir;
    write_text(dir.file("out"), "a file");
    const RunResult r = zqhost({"batch", tpl, "--notes", "60", "-o", dir.file("out")});
    EXPECT_EQ(r.exit_code, 1) << said(r);
    EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << said(r);
    EXPECT_EQ(read_file(dir.file("out")), "a file");
}

}  // namespace
}  // namespace render_test
