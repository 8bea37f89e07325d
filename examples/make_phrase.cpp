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

// smf.h pulls in glib inside extern "C"; the C++ headers glib wants must
// already be there.
#include <smf.h>
#include <sndfile.h>

namespace {

constexpr double tempo_bpm = 120.0;
constexpr double beat_s = 60.0 / tempo_bpm;

bool add(smf_track_t *track, double seconds, int b0, int b1, int b2) {
    smf_event_t *e = smf_event_new_from_bytes(b0, b1, b2);
    if (!e) return false;
    smf_track_add_event_seconds(track, e, seconds);
    return true;
}

bool write_phrase(const std::string &path) {
    smf_t *smf = smf_new();
    if (!smf) return false;
    smf_track_t *track = smf_track_new();
    if (!track) {
        smf_delete(smf);
        return false;
    }
    smf_add_track(smf, track);
    bool ok = true;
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
        ok = ok && add(track, n.beat * beat_s, 0x90, n.key, n.velocity);
        ok = ok && add(track, (n.beat + n.beats) * beat_s - 0.02, 0x80, n.key, 0);
    }
    // Bend the long A (beat 4) up by the full range and back, in steps.
    for (int i = 0; i <= 16; ++i) {
        const double u = i / 16.0;
        const double shape = std::sin(u * M_PI);  // up and back down
        const int v = 8192 + static_cast<int>(std::lround(shape * 8191.0));
        ok = ok && add(track, (4.25 + 1.0 * u) * beat_s, 0xE0, v & 0x7F, (v >> 7) & 0x7F);
    }
    // Controller 74 (brightness) rises over the phrase and falls on the chord.
    for (int i = 0; i <= 32; ++i) {
        const double beat = 8.0 * i / 32.0;
        const double shape = beat < 6.0 ? beat / 6.0 : 1.0 - (beat - 6.0) / 2.0;
        ok = ok && add(track, beat * beat_s, 0xB0, 74, static_cast<int>(std::lround(20 + 100 * shape)));
    }
    ok = ok && smf_track_add_eot_seconds(track, 8.0 * beat_s) == 0;
    ok = ok && smf_save(smf, path.c_str()) == 0;
    smf_delete(smf);
    return ok;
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
