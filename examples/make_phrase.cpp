// Writes the demo material: phrase.mid, a short phrase in A minor with a
// pitch bend and a filter controller sweep, and pulse.wav, a mono beat of
// decaying low thumps and noise ticks to feed a plugin's audio input.
//
//   make_phrase OUT_DIR
//
// Everything is computed from fixed numbers (the noise from a fixed-seed
// generator), so the files come out the same on every run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sndfile.h>

namespace {

constexpr double tempo_bpm = 120.0;
constexpr double beat_s = 60.0 / tempo_bpm;
constexpr int ticks_per_quarter = 120;

// One track of a format 0 MIDI file at the default tempo (the tempo above),
// written without running status. An event is placed at its time in whole
// ticks (rounded down); one that falls before the last event added goes in
// front of the events at or after its tick.
class PhraseTrack {
public:
    void add(double seconds, int b0, int b1, int b2) {
        const uint32_t tick = static_cast<uint32_t>(seconds * (ticks_per_quarter / beat_s));
        const Event e{tick, {uint8_t(b0), uint8_t(b1), uint8_t(b2)}};
        if (events_.empty() || tick >= events_.back().tick) {
            events_.push_back(e);
            return;
        }
        auto at = events_.begin();
        while (at->tick < tick) ++at;
        events_.insert(at, e);
    }
    bool save(const std::string &path, double end_seconds) const {
        std::vector<uint8_t> track;
        uint32_t last = 0;
        for (const Event &e : events_) {
            put_vlq(track, e.tick - last);
            last = e.tick;
            track.insert(track.end(), e.bytes, e.bytes + 3);
        }
        const uint32_t end = static_cast<uint32_t>(end_seconds * (ticks_per_quarter / beat_s));
        put_vlq(track, end - last);
        track.insert(track.end(), {0xFF, 0x2F, 0x00});  // end of track
        std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, ticks_per_quarter};
        const uint32_t n = uint32_t(track.size());
        file.insert(file.end(), {'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        file.insert(file.end(), track.begin(), track.end());
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
        return std::fclose(f) == 0 && ok;
    }

private:
    // 7 bits a byte, most significant first, the high bit set on all but the last.
    static void put_vlq(std::vector<uint8_t> &out, uint32_t v) {
        uint8_t tmp[5];
        int n = 0;
        do {
            tmp[n++] = uint8_t(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n--) out.push_back(uint8_t(tmp[n] | (n ? 0x80 : 0)));
    }
    struct Event {
        uint32_t tick;
        uint8_t bytes[3];
    };
    std::vector<Event> events_;
};

bool write_phrase(const std::string &path) {
    PhraseTrack track;
    // (beat, length in beats, key, velocity): a rising line, a held note
    // that bends up a whole tone, and a closing chord.
    struct N {
        double beat, beats;
        int key, velocity;
    };
    const N notes[] = {
        {0.0, 0.5, 45, 110}, {0.5, 0.5, 52, 90},  {1.0, 0.5, 57, 100}, {1.5, 0.5, 60, 85},
        {2.0, 1.0, 64, 115}, {3.0, 0.5, 62, 90},  {3.5, 0.5, 60, 80},  {4.0, 1.5, 57, 105},
        {5.5, 0.5, 55, 80},  {6.0, 2.0, 45, 120}, {6.0, 2.0, 52, 90},  {6.0, 2.0, 57, 95},
    };
    for (const N &n : notes) {
        track.add(n.beat * beat_s, 0x90, n.key, n.velocity);
        track.add((n.beat + n.beats) * beat_s - 0.02, 0x80, n.key, 0);
    }
    // Bend the long A (beat 4) up by the full range and back, in steps.
    for (int i = 0; i <= 16; ++i) {
        const double u = i / 16.0;
        const double shape = std::sin(u * M_PI);  // up and back down
        const int v = 8192 + static_cast<int>(std::lround(shape * 8191.0));
        track.add((4.25 + 1.0 * u) * beat_s, 0xE0, v & 0x7F, (v >> 7) & 0x7F);
    }
    // Controller 74 (brightness) rises over the phrase and falls on the chord.
    for (int i = 0; i <= 32; ++i) {
        const double beat = 8.0 * i / 32.0;
        const double shape = beat < 6.0 ? beat / 6.0 : 1.0 - (beat - 6.0) / 2.0;
        track.add(beat * beat_s, 0xB0, 74, static_cast<int>(std::lround(20 + 100 * shape)));
    }
    return track.save(path, 8.0 * beat_s);
}

bool write_pulse(const std::string &path) {
    const int rate = 48000;
    const int frames = rate * 3 / 2;
    std::vector<float> x(frames, 0.0f);
    uint32_t noise = 0x2545F491u;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double beat_t = std::fmod(t, beat_s / 2);  // eighth notes
        const int eighth = static_cast<int>(t / (beat_s / 2));
        double v = 0.0;
        if (eighth % 2 == 0) {
            // A thump whose pitch falls from 150 Hz towards 50 Hz.
            const double phase = 2 * M_PI * (50.0 * beat_t + 100.0 * (1 - std::exp(-beat_t * 30.0)) / 30.0);
            v += 0.5 * std::sin(phase) * std::exp(-beat_t * 12.0);
        }
        noise = noise * 1664525u + 1013904223u;
        const double white = (double(noise >> 8) / double(1u << 24)) * 2.0 - 1.0;
        v += 0.12 * white * std::exp(-beat_t * 60.0);
        x[size_t(i)] = static_cast<float>(v);
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const bool ok = sf_writef_float(f, x.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_phrase OUT_DIR   (writes OUT_DIR/phrase.mid and OUT_DIR/pulse.wav)\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!write_phrase(dir + "/phrase.mid")) {
        std::fprintf(stderr, "make_phrase: cannot write %s/phrase.mid\n", dir.c_str());
        return 1;
    }
    if (!write_pulse(dir + "/pulse.wav")) {
        std::fprintf(stderr, "make_phrase: cannot write %s/pulse.wav\n", dir.c_str());
        return 1;
    }
    std::printf("wrote %s/phrase.mid and %s/pulse.wav\n", dir.c_str(), dir.c_str());
    return 0;
}
