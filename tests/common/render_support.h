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

#include "run_program.h"

namespace render_test {

namespace fs = std::filesystem;

using zqhost_test::read_file;
#if !defined(_WIN32)
using zqhost_test::status_text;
using zqhost_test::wait_status;
#endif
using Scratch = zqhost_test::ScratchDir;
using RunResult = zqhost_test::ProgramResult;

#ifdef ZQHOST_PATH
// Runs zqhost with `args` (no shell), stdin from /dev/null.
inline RunResult zqhost(const std::vector<std::string> &args) {
    return zqhost_test::run_program(ZQHOST_PATH, args);
}
#endif

// ok stays false when the file can't be opened or gives fewer frames than its header states, so
// check it before using samples.
struct Audio {
    bool ok = false;
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

inline Audio read_audio(const std::string &path) {
    Audio a;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &a.info);
    if (!f) return a;
    // libsndfile counts frames, not floats: 100 stereo frames need room for 200 floats, yet the
    // read below asks for 100.
    a.samples.resize(size_t(a.info.frames) * size_t(a.info.channels));
    const sf_count_t got = sf_readf_float(f, a.samples.data(), a.info.frames);
    sf_close(f);
    a.ok = got == a.info.frames;
    return a;
}

// Returns void because the ASSERT macros need it; a failed one leaves this function only, and the
// caller runs on.
inline void write_mono_float_wav(const std::string &path, const std::vector<float> &x, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // With no handle to ask, sf_strerror(nullptr) reports why the last open failed.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, x.data(), sf_count_t(x.size())), sf_count_t(x.size()));
    sf_close(f);
}

// A format-0 MIDI file at 96 ticks per quarter note and the default tempo
// (120 bpm, so one tick is 1/192 s). Events are (tick, bytes...).
class MidiBuilder {
public:
    // Add events in non-decreasing tick order: bytes() neither sorts them nor copes with a step
    // back, as the unsigned difference would wrap.
    MidiBuilder &event(uint32_t tick, std::vector<uint8_t> bytes) {
        events_.push_back({tick, std::move(bytes)});
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> track;
        uint32_t last = 0;
        for (const auto &e : events_) {
            // Ticks are stored as distances from the previous event: 0, 96, 120 are written as 0,
            // 96, 24.
            put_varlen(track, e.tick - last);
            last = e.tick;
            track.insert(track.end(), e.bytes.begin(), e.bytes.end());
        }
        put_varlen(track, 0);
        track.insert(track.end(), {0xFF, 0x2F, 0x00});
        std::vector<uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        // Taken after the end-of-track event is appended, since the chunk length must cover it;
        // written high byte first.
        const uint32_t n = uint32_t(track.size());
        file.insert(file.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        file.insert(file.end(), track.begin(), track.end());
        return file;
    }
    void write(const std::string &path) const {
        const auto b = bytes();
        // The temporary stream closes at the end of this statement, so the file is flushed before
        // write() returns.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                    std::streamsize(b.size()));
    }

private:
    // Splits v into 7-bit groups, lowest first, then emits them in reverse with the top bit set on
    // all but the last: 200 gives 0x48 and 1, written as 0x81 0x48.
    static void put_varlen(std::vector<uint8_t> &out, uint32_t v) {
        // 32 bits need at most five 7-bit groups.
        uint8_t tmp[5];
        int n = 0;
        // Tests after the first pass, so 0 still yields one byte.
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

// Returns 0 for no samples; a NaN sample is passed over, because std::max keeps p when the
// comparison is false.
inline double peak(const std::vector<float> &x) {
    double p = 0;
    for (float v : x) p = std::max(p, double(std::fabs(v)));
    return p;
}

}  // namespace render_test
