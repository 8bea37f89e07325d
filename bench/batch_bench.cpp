// What a batch job costs beside its render: a dataset of short notes
// (`zqhost batch LIB --random N --seconds 1`, f32 WAV) rendered by the
// library's batch on one thread, for both plugins, against the same jobs
// rendered alone (the same engine and settings, the samples thrown away).
//
// The batch runs twice: into a folder in memory (/dev/shm), where a file's
// fsync costs nothing, and into a folder on the disk beside this program,
// where each output is synced before it is renamed into place. Rounds are
// taken in turns and the best of each kind is kept, since this machine's
// figures drift while other work runs. The table gives jobs per second of
// wall time, and per second of this process's CPU time (user + system),
// which is what one core gives when the disk's waits overlap other work.
//
// Targets: the template's batch at 500 jobs/s or more on one core (in
// memory: the disk's sync is the disk's), and the oscillator's batch within
// 10 % of its render alone. Each is printed with "met" or "missed"; the
// program exits 0 either way (a benchmark, not a test).
//
//   torvu_batch_bench [--rounds R] [--dir FOLDER]
#include <batch/batch_run.h>
#include <files/output_file.h>
#include <render/render_engine.h>
#include <render/render_plan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace torvu::host;

struct Case {
    const char *name, *path;
    size_t jobs;  // per round: about a second of work each
};
const Case cases[] = {
    {"template", TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, 600},
    {"oscillator", TORVU_OSC_VOICE_1B_PATH, 120},
};

struct Setup {
    std::shared_ptr<Plugin> plugin;
    std::vector<BatchJob> jobs;
    BatchSettings settings;
};

// As `zqhost batch LIB --random N --seconds 1` makes them.
Setup setup(const Case &c) {
    Setup s;
    s.plugin = Plugin::load(c.path);
    std::vector<std::string> names;
    for (const auto &p : s.plugin->params()) {
        names.push_back(p.name);
        s.settings.param_resets.emplace_back(p.name, p.reset);
    }
    for (const auto &m : s.plugin->mods()) s.settings.mod_names.push_back(m.name);
    s.settings.plugin_id = s.plugin->id();
    BatchGenerator g;
    g.random_count = c.jobs;
    g.seconds = 1.0;
    s.jobs = generate_jobs(g, names);
    return s;
}

struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpu_now();
    static double cpu_now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    }
    double wall_seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    }
    double cpu_seconds() const { return cpu_now() - cpu; }
};

struct Rate {
    double wall = 0, cpu = 0;  // jobs per second, the best round
    void keep(size_t jobs, const Clock &c) {
        wall = std::max(wall, double(jobs) / c.wall_seconds());
        cpu = std::max(cpu, double(jobs) / std::max(c.cpu_seconds(), 1e-9));
    }
};

class Discard : public AudioSink {
public:
    void write(const float *, uint32_t) override {}
};

// Every job rendered as the batch renders it, into nothing.
void render_alone(const Setup &s) {
    Discard none;
    for (const auto &job : s.jobs) {
        RenderRequest q;
        q.notes = job.notes;
        q.velocity = job.velocity;
        q.seconds = job.seconds;
        q.params = job.params;
        q.mods = job.mods;
        q.path = "unused.wav";
        const Score score = plan_score(q);
        RenderPlan plan = plan_render(*s.plugin, q);
        plan_for_score(plan, q, score);
        render_to(s.plugin, score, plan.settings, none);
    }
}

// One in-process batch on one thread into a fresh folder.
void batch_into(const Setup &s, const std::string &dir) {
    fs::remove_all(dir);
    BatchRunOptions o;
    o.out_dir = dir;
    o.threads = 1;
    const BatchSummary sum = run_batch(s.plugin, s.jobs, s.settings, o);
    if (sum.rendered != s.jobs.size()) {
        std::fprintf(stderr, "batch_bench: %zu of %zu jobs rendered in %s\n", sum.rendered, s.jobs.size(), dir.c_str());
        std::exit(1);
    }
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    std::string disk = (fs::absolute(argv[0]).parent_path() / "batch-bench-out").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--dir")) disk = argv[i + 1];
    }
    std::string memory;
    if (std::error_code e; fs::is_directory("/dev/shm", e))
        memory = "/dev/shm/torvu-batch-bench-" + std::to_string(long(::getpid()));

    struct Row {
        Rate alone, in_memory, on_disk;
        uint64_t scanned = 0;  // folder entries looked at for stale temporary files, disk batches
    };
    std::vector<Setup> setups;
    for (const auto &c : cases) setups.push_back(setup(c));
    std::vector<Row> rows(setups.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < setups.size(); ++k) {
            const Setup &s = setups[k];
            Row &row = rows[k];
            {
                Clock c;
                render_alone(s);
                row.alone.keep(s.jobs.size(), c);
            }
            if (!memory.empty()) {
                Clock c;
                batch_into(s, memory);
                row.in_memory.keep(s.jobs.size(), c);
            }
            {
                const uint64_t scanned = stale_scan_entries();
                Clock c;
                batch_into(s, disk);
                row.on_disk.keep(s.jobs.size(), c);
                row.scanned += stale_scan_entries() - scanned;
            }
        }

    std::printf("\nbatch of 1-second notes, f32 WAV, one thread (in process), jobs per second, best of %d\n", rounds);
    std::printf("%-11s %12s %12s %12s %12s %12s %10s %14s\n", "plugin", "render alone", "batch, mem", "mem, CPU",
                "batch, disk", "disk, CPU", "mem/alone", "scanned/job");
    for (size_t k = 0; k < setups.size(); ++k) {
        const Row &row = rows[k];
        const double jobs = double(setups[k].jobs.size()) * rounds;
        std::printf("%-11s %12.0f %12.0f %12.0f %12.0f %12.0f %9.0f%% %14.2f\n", cases[k].name, row.alone.wall,
                    row.in_memory.wall, row.in_memory.cpu, row.on_disk.wall, row.on_disk.cpu,
                    100.0 * row.in_memory.wall / row.alone.wall, double(row.scanned) / jobs);
    }
    const Row &tpl = rows[0], &osc = rows[1];
    const double tpl_rate = memory.empty() ? tpl.on_disk.cpu : tpl.in_memory.wall;
    std::printf("target: template batch >= 500 jobs/s on one core: %.0f (%s)\n", tpl_rate,
                tpl_rate >= 500 ? "met" : "missed");
    const double osc_share = (memory.empty() ? osc.on_disk.cpu : osc.in_memory.wall) / osc.alone.wall;
    std::printf("target: oscillator batch within 10%% of its render alone: %.0f%% of it (%s)\n", 100.0 * osc_share,
                osc_share >= 0.9 ? "met" : "missed");
    std::printf("on disk each output is synced before its rename: the difference to memory is the disk's.\n");
    return 0;
}
