// Helpers for the render tests: running zqhost, scratch folders, reading
// and writing audio files with libsndfile, and small MIDI files built byte
// by byte.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Test helpers that make input files, run the zqhost program as a child process and measure what
// it wrote. MidiBuilder and write_mono_float_wav produce inputs, zqhost() runs the binary to its
// end and returns the exit code and captured text, and read_audio with peak turns a rendered file
// into numbers. The files live in a Scratch folder, which must outlive every use of them because
// its destructor deletes them. The child inherits this process's environment through environ.
extern char **environ;

namespace render_test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh folder for one test, removed afterwards.
class Scratch {
public:
    Scratch() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("zqhost_render_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        // A process id can come round again, so a folder left by an earlier run is cleared first.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    const fs::path &path() const { return path_; }
    // Names of everything in the folder, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets tests compare against a literal
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

struct RunResult {
    // Stays at -1000 if the child could not be started, a value no exit status or signal gives.
    int exit_code = -1000;  // negative: killed by that signal
    std::string out, err;
};

#ifdef ZQHOST_PATH
// Runs zqhost with `args` (no shell), stdin from /dev/null.
inline RunResult zqhost(const std::vector<std::string> &args) {
    // A folder of its own, so the captured output never shows up in the test's own listing().
    Scratch io;
    const std::string out = io.file("stdout"), err = io.file("stderr");
    std::vector<std::string> argv_s{ZQHOST_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer into argv_s, which must not change from here until the spawn.
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files, not pipes, so a child that prints a lot cannot block while the parent
    // sits in waitpid.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    RunResult r;
    const int rc = posix_spawn(&pid, ZQHOST_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " ZQHOST_PATH;
        return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exit_code = -WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}
#endif

struct Audio {
    bool ok = false;
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

inline Audio read_audio(const std::string &path) {
    Audio a;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &a.info);
    if (!f) return a;
    a.samples.resize(size_t(a.info.frames) * size_t(a.info.channels));
    // Counted in frames, not floats: 100 stereo frames fill 200 samples. A short read leaves ok
    // false.
    const sf_count_t got = sf_readf_float(f, a.samples.data(), a.info.frames);
    sf_close(f);
    a.ok = got == a.info.frames;
    return a;
}

inline void write_mono_float_wav(const std::string &path, const std::vector<float> &x, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, x.data(), sf_count_t(x.size())), sf_count_t(x.size()));
    sf_close(f);
}

// A format-0 MIDI file at 96 ticks per quarter note and the default tempo
// (120 bpm, so one tick is 1/192 s). Events are (tick, bytes...).
class MidiBuilder {
public:
    // Ticks are absolute and must not decrease, since bytes() stores unsigned differences.
    MidiBuilder &event(uint32_t tick, std::vector<uint8_t> bytes) {
        events_.push_back({tick, std::move(bytes)});
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> track;
        uint32_t last = 0;
        for (const auto &e : events_) {
            // Events at ticks 0, 96 and 288 are stored with deltas 0, 96 and 192.
            put_varlen(track, e.tick - last);
            last = e.tick;
            track.insert(track.end(), e.bytes.begin(), e.bytes.end());
        }
        // The end marker falls on the last event's tick, so a late event lengthens the track.
        put_varlen(track, 0);
        track.insert(track.end(), {0xFF, 0x2F, 0x00});
        std::vector<uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        const uint32_t n = uint32_t(track.size());
        file.insert(file.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        file.insert(file.end(), track.begin(), track.end());
        return file;
    }
    void write(const std::string &path) const {
        const auto b = bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                    std::streamsize(b.size()));
    }

private:
    // Splits v into 7-bit groups, lowest first, then writes them in reverse with the high bit set
    // on all but the last. 192 gives groups 0x40 and 0x01, written as 0x81 0x40; zero still yields
    // one byte.
    static void put_varlen(std::vector<uint8_t> &out, uint32_t v) {
        uint8_t tmp[5];
        int n = 0;
        do {
            tmp[n++] = uint8_t(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n--) out.push_back(uint8_t(tmp[n] | (n ? 0x80 : 0)));
    }
    struct E {
        uint32_t tick;
        std::vector<uint8_t> bytes;
    };
    std::vector<E> events_;
};

// Largest absolute sample on a linear scale; 0 for an empty vector.
inline double peak(const std::vector<float> &x) {
    double p = 0;
    for (float v : x) p = std::max(p, double(std::fabs(v)));
    return p;
}

}  // namespace render_test
