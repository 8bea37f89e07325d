// A plugin that changes the working folder as it loads (the chdir fixture
// does so in zq_plugin_init) moves none of the files zqhost reads or writes
// after the load: each path given relative on the command line names the
// file in the folder zqhost was started in.
#include "zqhost_cli.h"

#include <batch/sha256.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zqhost_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#if defined(_WIN32)
const char *const library_suffix = ".dll";
#else
const char *const library_suffix = ".so";
#endif

void set_env(const char *name, const std::string &value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// The programs this test runs start in `dir`; the test goes back where it
// was at the end.
class InFolder {
public:
    explicit InFolder(const fs::path &dir) : before_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder &) = delete;
    InFolder &operator=(const InFolder &) = delete;

private:
    fs::path before_;
};

// One note of 96 ticks at 96 per quarter (0.5 s).
void write_song(const fs::path &p) {
    const unsigned char bytes[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                   'M', 'T', 'r', 'k', 0, 0, 0, 12, 0x00, 0x90, 60, 100,
                                   0x60, 0x80, 60, 64, 0x00, 0xFF, 0x2F, 0x00};
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

std::vector<json> json_lines(const std::string &text) {
    std::vector<json> out;
    for (const auto &l : lines_of(text))
        if (!l.empty()) out.push_back(json::parse(l));
    return out;
}

TEST(RelativePaths, NameTheFilesOfTheFolderZqhostStartedIn) {
    ScratchDir dir;
    const fs::path here = dir.path() / "here", elsewhere = dir.path() / "elsewhere";
    fs::create_directories(here / "jobs");
    fs::create_directories(elsewhere);
    // The library too is named relative to the folder: validate reads its
    // export table, batch its digest, after loading it.
    const std::string lib = std::string("plugin") + library_suffix;
    fs::copy_file(ZQHOST_CHDIR_PATH, here / lib);
    write_song(here / "song.mid");
    write_song(here / "jobs" / "song.mid");
    // A job's MIDI file is relative to the jobs file's folder.
    std::ofstream(here / "jobs" / "jobs.json")
        << R"([{"name": "from_midi.wav", "midi": "song.mid"}, {"name": "note.wav", "note": 60, "seconds": 0.1}])";
    torvu::host::FileDigest lib_digest, song_digest;
    ASSERT_TRUE(torvu::host::digest_file((here / lib).string(), lib_digest));
    ASSERT_TRUE(torvu::host::digest_file((here / "song.mid").string(), song_digest));
    set_env("TORVU_FIXTURE_CHDIR", elsewhere.string());

    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::vector<std::string> files;  // made in the starting folder
        bool renders;                    // needs the render engine (Linux)
    };
    const Case cases[] = {
        {"render", {"render", lib, "--midi", "song.mid", "-o", "out.wav", "--png", "out.png"}, {"out.wav", "out.png"},
         true},
        {"batch_jobs_file",
         {"batch", lib, "jobs/jobs.json", "-o", "batch_out"},
         {"batch_out/from_midi.wav", "batch_out/note.wav", "batch_out/manifest.jsonl"},
         true},
        {"batch_sweep", {"batch", lib, "--notes", "60,62", "--seconds", "0.1", "-o", "sweep_out"},
         {"sweep_out/manifest.jsonl"}, true},
        {"batch_list", {"batch", lib, "jobs/jobs.json", "--list"}, {}, false},
        {"validate", {"validate", lib, "--only", "entry,exports", "-o", "report.txt"}, {"report.txt"}, false},
        {"validate_in_process",
         {"validate", lib, "--in-process", "--only", "entry,exports", "-o", "report_in_process.txt"},
         {"report_in_process.txt"},
         false},
    };
    InFolder in(here);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.renders && !ZQHOST_RENDER_BUILT) continue;
        const ProgramResult r = zq(c.args);
        EXPECT_EQ(r.exit_code, 0) << said(r);
        for (const auto &f : c.files) EXPECT_TRUE(fs::exists(here / f)) << f << "\n" << said(r);
        // What was read after the load was read from the right files.
        if (c.args[0] == "batch") {
            const std::string manifest = c.files.empty() ? r.out : read_file(here / c.files.back());
            const auto lines = json_lines(manifest);
            EXPECT_FALSE(lines.empty()) << said(r);
            for (const auto &l : lines) {
                EXPECT_EQ(l.value("library_sha256", ""), lib_digest.sha256) << l.dump();
                if (l.contains("midi")) EXPECT_EQ(l.value("midi_sha256", ""), song_digest.sha256) << l.dump();
            }
        }
        if (c.args[0] == "validate") {
            const std::string report = read_file(here / c.files[0]);
            EXPECT_NE(report.find("exports.entry_only"), std::string::npos) << report;
            EXPECT_NE(report.find(" passed, 0 failed"), std::string::npos) << report;
        }
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a file was written where the plugin moved to";
    set_env("TORVU_FIXTURE_CHDIR", "");
}

}  // namespace
}  // namespace zqhost_test
