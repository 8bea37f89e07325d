// Writes a dense MIDI file for measuring multi-core renders: a chord of 16
// notes every second (two octaves of stacked fourths, moving by a tone),
// each held for 0.98 s, for the given number of seconds.
//
//   make_chords OUT.mid [SECONDS]   (default 60)
#include <cstdio>
#include <cstdlib>
#include <string>

// smf.h pulls in glib inside extern "C"; the C++ headers glib wants must
// already be there.
#include <smf.h>

namespace {

bool add(smf_track_t *track, double seconds, int b0, int b1, int b2) {
    smf_event_t *e = smf_event_new_from_bytes(b0, b1, b2);
    if (!e) return false;
    smf_track_add_event_seconds(track, e, seconds);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 60;
    if ((argc != 2 && argc != 3) || seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "usage: make_chords OUT.mid [SECONDS 1..3600]\n");
        return 2;
    }
    smf_t *smf = smf_new();
    smf_track_t *track = smf ? smf_track_new() : nullptr;
    if (!track) return 1;
    smf_add_track(smf, track);
    bool ok = true;
    for (int c = 0; c < seconds; ++c) {
        const int root = 36 + 2 * (c % 6);
        for (int k = 0; k < 16; ++k) {
            ok = ok && add(track, c, 0x90, root + 5 * k / 2, 70 + k);
            ok = ok && add(track, c + 0.98, 0x80, root + 5 * k / 2, 0);
        }
    }
    ok = ok && smf_track_add_eot_seconds(track, seconds) == 0;
    ok = ok && smf_save(smf, argv[1]) == 0;
    smf_delete(smf);
    if (!ok) {
        std::fprintf(stderr, "make_chords: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
