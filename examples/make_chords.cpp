// Writes a dense MIDI file for measuring multi-core renders: a chord of 16
// notes every second (two octaves of stacked fourths, moving by a tone),
// each held for 0.98 s, for the given number of seconds.
//
//   make_chords OUT.mid [SECONDS]   (default 60)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 120 ticks per quarter note at the default 120 bpm: 240 ticks a second.
constexpr uint32_t ticks_per_second = 240;

// 7 bits a byte, most significant first, the high bit set on all but the last.
void put_vlq(std::vector<uint8_t> &out, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n--) out.push_back(uint8_t(tmp[n] | (n ? 0x80 : 0)));
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 60;
    if ((argc != 2 && argc != 3) || seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "usage: make_chords OUT.mid [SECONDS 1..3600]\n");
        return 2;
    }
    std::vector<uint8_t> track;
    uint32_t last = 0;
    const auto event = [&](uint32_t tick, uint8_t status, uint8_t key, uint8_t velocity) {
        put_vlq(track, tick - last);
        last = tick;
        track.insert(track.end(), {status, key, velocity});
    };
    for (int c = 0; c < seconds; ++c) {
        const int root = 36 + 2 * (c % 6);
        const uint32_t on = uint32_t(c) * ticks_per_second;
        for (int k = 0; k < 16; ++k) event(on, 0x90, uint8_t(root + 5 * k / 2), uint8_t(70 + k));
        for (int k = 0; k < 16; ++k) event(on + ticks_per_second * 49 / 50, 0x80, uint8_t(root + 5 * k / 2), 0);
    }
    put_vlq(track, uint32_t(seconds) * ticks_per_second - last);
    track.insert(track.end(), {0xFF, 0x2F, 0x00});  // end of track
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 120};
    const uint32_t n = uint32_t(track.size());
    file.insert(file.end(), {'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    file.insert(file.end(), track.begin(), track.end());
    FILE *f = std::fopen(argv[1], "wb");
    const bool ok = f && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (!f || std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "make_chords: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
