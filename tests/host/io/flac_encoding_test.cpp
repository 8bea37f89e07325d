// FLAC files are encoded with fixed predictors only: every subframe is
// constant, verbatim or fixed, never LPC. libFLAC fits LPC predictors in
// floating point by code that it picks by the processor and that calls the
// C library's cosf, so an LPC frame could come out as other bytes on
// another machine or on Windows; the fixed predictors are chosen on integer
// sums. The file is read here as bytes: the block size from STREAMINFO, and
// the type of each frame's first subframe (the one that starts on a byte).
#include "render_support.h"

#include <io/audio_io.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace render_test {
namespace {

using torvu::host::Container;
using torvu::host::SampleFormat;

// Three decaying partials and a little noise, other partials on the right:
// a tonal sound on which libFLAC's LPC levels pick LPC subframes.
std::vector<float> tonal_signal(size_t frames) {
    std::vector<float> x(frames * 2);
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 48000.0, decay = std::exp(-2.0 * t);
        noise = noise * 1664525u + 1013904223u;
        const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 1e-3;
        x[2 * i] = float(decay * (0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 660 * t) +
                                  0.1 * std::sin(2 * M_PI * 1100 * t)) + n);
        x[2 * i + 1] = float(decay * (0.3 * std::sin(2 * M_PI * 330 * t) + 0.2 * std::sin(2 * M_PI * 990 * t)) - n);
    }
    return x;
}

uint8_t crc8(const uint8_t *p, size_t n) {  // the frame header's CRC: x^8 + x^2 + x + 1
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

struct FlacLayout {
    int min_block = 0, max_block = 0;
    int frames = 0;                  // frame headers found, numbered 0, 1, 2... in order
    std::vector<int> subframe_types;  // each frame's first subframe: its 6-bit type
};

// The header of frame `number` (fixed block size) at `at`: its length, or 0.
size_t frame_header_at(const std::string &f, size_t at, uint32_t number) {
    const auto *p = reinterpret_cast<const uint8_t *>(f.data());
    const size_t size = f.size();
    if (at + 6 > size || p[at] != 0xFF || p[at + 1] != 0xF8) return 0;
    const int block_code = p[at + 2] >> 4, rate_code = p[at + 2] & 15;
    size_t i = at + 4;
    // The frame number, UTF-8 coded.
    uint32_t value = p[i];
    int more = 0;
    if (value >= 0xE0) return 0;  // beyond two bytes: more frames than a test writes
    if (value >= 0xC0) { value &= 0x1F; more = 1; }
    else if (value >= 0x80) return 0;
    ++i;
    for (; more > 0; --more, ++i) {
        if (i >= size || (p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value != number) return 0;
    if (block_code == 6) i += 1;
    if (block_code == 7) i += 2;
    if (rate_code == 12) i += 1;
    if (rate_code == 13 || rate_code == 14) i += 2;
    if (i >= size || crc8(p + at, i - at) != p[i]) return 0;
    return i + 1 - at;
}

FlacLayout read_layout(const std::string &f) {
    FlacLayout l;
    const auto *p = reinterpret_cast<const uint8_t *>(f.data());
    if (f.size() < 4 + 4 + 34 || f.compare(0, 4, "fLaC") != 0 || (p[4] & 0x7F) != 0) return l;
    l.min_block = p[8] << 8 | p[9];
    l.max_block = p[10] << 8 | p[11];
    size_t at = 4;
    for (bool last = false; !last && at + 4 <= f.size();) {  // the metadata blocks
        last = p[at] & 0x80;
        at += 4 + size_t(p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3]);
    }
    for (; at < f.size(); ++at) {
        const size_t header = frame_header_at(f, at, uint32_t(l.frames));
        if (header == 0 || at + header >= f.size()) continue;
        l.subframe_types.push_back((p[at + header] >> 1) & 0x3F);
        ++l.frames;
        at += header;
    }
    return l;
}

struct FlacCase {
    const char *label;
    SampleFormat format;
};
void PrintTo(const FlacCase &c, std::ostream *os) { *os << c.label; }

class FlacEncoding : public ::testing::TestWithParam<FlacCase> {};

TEST_P(FlacEncoding, HasFixedPredictorsOnly) {
    Scratch dir;
    const size_t frames = 48000;
    const std::string path = dir.file("tone.flac");
    const std::vector<float> x = tonal_signal(frames);
    torvu::host::write_audio(path, x, 48000, GetParam().format, Container::flac);
    const FlacLayout l = read_layout(read_file(path));
    // libFLAC's levels 0 to 2 use blocks of 1152 frames, the LPC levels 4096.
    EXPECT_EQ(l.min_block, 1152);
    EXPECT_EQ(l.max_block, 1152);
    ASSERT_GT(l.max_block, 0);
    ASSERT_EQ(l.frames, int((frames + size_t(l.max_block) - 1) / size_t(l.max_block)))
        << "not every frame header was found";
    int not_fixed = 0;
    for (int i = 0; i < l.frames; ++i) {
        const int t = l.subframe_types[size_t(i)];
        const bool fixed_only = t == 0 || t == 1 || (t >= 8 && t <= 12);  // constant, verbatim, fixed order 0-4
        if (!fixed_only && not_fixed++ < 3) ADD_FAILURE() << "frame " << i << ": subframe type " << t;
    }
    EXPECT_EQ(not_fixed, 0) << "subframes that are not constant, verbatim or fixed";
    // Lossless: the file decodes to the samples given, rounded to the format.
    const Audio a = read_audio(path);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.samples.size(), x.size());
    const double scale = GetParam().format == SampleFormat::s24 ? 8388608.0 : 32768.0;
    size_t differ = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (double(a.samples[i]) != std::nearbyint(double(x[i]) * scale) / scale) ++differ;
    EXPECT_EQ(differ, 0u) << "samples that are not the ones written";
}

const FlacCase flac_cases[] = {
    {"s24", SampleFormat::s24},
    {"s16", SampleFormat::s16},
};
INSTANTIATE_TEST_SUITE_P(Formats, FlacEncoding, ::testing::ValuesIn(flac_cases),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace render_test
