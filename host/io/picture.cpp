#include "picture.h"

#include <files/output_file.h>

#include <common/decibels.h>
#include <common/wide_path.h>

#include <cairo.h>
#include <cairo-ft.h>
#include <fftw3.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

#ifndef TORVU_PICTURE_FONT
#define TORVU_PICTURE_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
#endif

namespace torvu::host {
namespace {

// The font every picture is drawn in, read once and kept for the life of
// the process: DejaVu Sans from a file (no font configuration is asked, so
// that every machine draws the same letters). On Linux it is the one the
// fonts-dejavu-core package installs; on Windows the file the build puts
// beside the program. Cairo locks the face while it draws with it, so
// pictures on several threads share it.
struct PictureFont {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    cairo_font_face_t *cairo = nullptr;
    std::vector<unsigned char> bytes;  // the file, for a face made from memory
    std::string error;                 // why there is none
};

#if defined(_WIN32)
// The font file beside this program, and the whole file read through its
// UTF-16 name.
std::wstring font_path_beside_program() {
    std::wstring exe(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
    exe.resize(n);
    const size_t slash = exe.find_last_of(L"\\/");
    return wide_path(wide_to_utf8((slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) +
                                  L"DejaVuSans.ttf"));
}

bool read_whole_file(const std::wstring &path, std::vector<unsigned char> &bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (LONGLONG(1) << 28);
    if (ok) {
        bytes.resize(size_t(size.QuadPart));
        size_t done = 0;
        while (ok && done < bytes.size()) {
            DWORD got = 0;
            ok = ReadFile(h, bytes.data() + done, DWORD(std::min<size_t>(bytes.size() - done, 1 << 20)), &got,
                          nullptr) && got > 0;
            done += got;
        }
    }
    CloseHandle(h);
    return ok;
}
#endif

PictureFont &picture_font() {
    static PictureFont font;
    static std::once_flag once;
    std::call_once(once, [] {
        PictureFont &f = font;
        if (FT_Init_FreeType(&f.library) != 0) {
            f.error = "cannot start FreeType for the picture's font";
            return;
        }
#if defined(_WIN32)
        const std::wstring wide = font_path_beside_program();
        const std::string path = shown_path(wide);
        if (!read_whole_file(wide, f.bytes)) {
            f.error = "cannot read the picture's font " + path + " (it ships beside zqhost.exe)";
            return;
        }
        const FT_Error err = FT_New_Memory_Face(f.library, f.bytes.data(), FT_Long(f.bytes.size()), 0, &f.face);
#else
        const std::string path = TORVU_PICTURE_FONT;
        FILE *probe = std::fopen(path.c_str(), "rb");
        if (!probe) {
            f.error = "cannot read the picture's font " + path + ": " + std::strerror(errno) +
                      " (the package fonts-dejavu-core installs it)";
            return;
        }
        std::fclose(probe);
        const FT_Error err = FT_New_Face(f.library, path.c_str(), 0, &f.face);
#endif
        if (err != 0) {
            f.error = "the picture's font " + path + " is not a font FreeType can read";
            f.face = nullptr;
            return;
        }
        // A static Cairo for Windows has no DllMain to set up its locks;
        // making a pattern does, before the font face takes one of them
        // (elsewhere the locks need no setting up, and this does nothing).
        cairo_pattern_destroy(cairo_pattern_create_rgba(0, 0, 0, 1));
        f.cairo = cairo_ft_font_face_create_for_ft_face(f.face, 0);
        if (cairo_font_face_status(f.cairo) != CAIRO_STATUS_SUCCESS) {
            f.error = "cannot draw with the picture's font " + path;
            f.cairo = nullptr;
        }
    });
    return font;
}

// The font's face, or std::runtime_error saying why there is none.
cairo_font_face_t *picture_font_face() {
    const PictureFont &f = picture_font();
    if (!f.cairo) throw std::runtime_error(f.error);
    return f.cairo;
}

constexpr double pi = 3.14159265358979323846;
constexpr int fft_size = 4096;       // frames under each spectrum column
constexpr double db_floor = -120.0;  // the bottom of the colour scale; 0 dB is a full-scale sine
constexpr int64_t first_spectrum_hop = 16;

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb background{18, 18, 24}, panel{8, 8, 12}, ink{225, 225, 232}, dim_ink{150, 150, 165},
    grid{48, 48, 62}, wave{90, 200, 255}, wave_rms{170, 230, 255}, wave_over{255, 80, 60},
    note_colour{120, 220, 160}, bend_colour{250, 110, 140};
constexpr Rgb curve_colours[] = {{255, 200, 80}, {240, 120, 200}, {140, 160, 255}, {255, 140, 90}};

// Dark blue through purple and orange to pale yellow, for 0..1.
Rgb heat(double v) {
    static const Rgb stops[] = {{0, 0, 0}, {20, 10, 90}, {120, 20, 130}, {210, 60, 60}, {250, 160, 30},
                                {255, 250, 190}};
    v = std::clamp(v, 0.0, 1.0) * 5.0;
    const int i = std::min(int(v), 4);
    const double u = v - i;
    const auto mixc = [&](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (b - a) * u)); };
    return {mixc(stops[i].r, stops[i + 1].r), mixc(stops[i].g, stops[i + 1].g),
            mixc(stops[i].b, stops[i + 1].b)};
}

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks over `span`.
double nice_step(double span, int count) {
    const double raw = span / std::max(count, 1);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

std::string number_label(double v, const char *fmt = "%g") {
    char b[32];
    std::snprintf(b, sizeof b, fmt, std::fabs(v) < 1e-12 ? 0.0 : v);
    return b;
}

std::string hz_label(double f) {
    if (f >= 1000) return number_label(f / 1000) + "k";
    return number_label(f);
}

// Valid UTF-8 with the control characters shown as '?', which is all the
// font renderer accepts.
std::string drawable_text(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp = ((c & 0x0Fu) << 12) | ((unsigned(s[i + 1]) & 0x3Fu) << 6);
            ok = cp >= 0x800 && !(cp >= 0xD800 && cp < 0xE000);
        }
        if (ok && len == 4) ok = c <= 0xF4 && !(c == 0xF0 && static_cast<unsigned char>(s[i + 1]) < 0x90) &&
                                 !(c == 0xF4 && static_cast<unsigned char>(s[i + 1]) >= 0x90);
        if (!ok || (len == 1 && (c < 0x20 || c == 0x7F))) {
            out += '?';
            i += 1;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

struct WaveBin {
    float lo = 0.0f, hi = 0.0f;
    double sumsq = 0.0;
    int64_t n = 0;
    void add(float x) {
        if (n == 0) lo = hi = x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        sumsq += double(x) * double(x);
        ++n;
    }
    void merge(const WaveBin &o) {
        if (o.n == 0) return;
        if (n == 0) {
            *this = o;
            return;
        }
        lo = std::min(lo, o.lo);
        hi = std::max(hi, o.hi);
        sumsq += o.sumsq;
        n += o.n;
    }
};

// The bends of each MIDI channel in time order.
using ChannelBends = std::vector<std::vector<PictureMarks::Bend>>;

ChannelBends bends_by_channel(const PictureMarks &marks) {
    ChannelBends by(16);
    for (const auto &b : marks.bends) by[size_t(b.channel & 15)].push_back(b);
    for (auto &c : by)
        std::stable_sort(c.begin(), c.end(), [](const auto &a, const auto &b) { return a.time < b.time; });
    return by;
}

// The channel's bend in semitones at `t`: the last one at or before it, 0
// before the first.
float bend_at(const std::vector<PictureMarks::Bend> &bends, double t) {
    const auto after = std::upper_bound(bends.begin(), bends.end(), t,
                                        [](double v, const PictureMarks::Bend &b) { return v < b.time; });
    return after == bends.begin() ? 0.0f : std::prev(after)->semitones;
}

// The bends that change the note's pitch while it is held: the one in force
// at its start, then each one before its end.
std::vector<std::pair<double, float>> bends_under(const std::vector<PictureMarks::Bend> &bends,
                                                  const PictureMarks::Note &n) {
    std::vector<std::pair<double, float>> out{{n.start, bend_at(bends, n.start)}};
    auto it = std::upper_bound(bends.begin(), bends.end(), n.start,
                               [](double v, const PictureMarks::Bend &b) { return v < b.time; });
    for (; it != bends.end() && it->time < n.end; ++it) out.emplace_back(it->time, it->semitones);
    return out;
}

int c_at_or_below(double pitch) {
    const int k = int(std::floor(pitch));
    return k - (((k % 12) + 12) % 12);
}

}  // namespace

std::string note_name(int key) {
    static const char *names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const int pc = ((key % 12) + 12) % 12;
    return std::string(names[pc]) + std::to_string((key - pc) / 12 - 1);
}

PitchAxis pitch_axis(const PictureMarks &marks, double lane_px, double label_px) {
    PitchAxis a;
    if (!marks.notes.empty()) {
        const ChannelBends by = bends_by_channel(marks);
        double lo = 1e9, hi = -1e9;
        for (const auto &n : marks.notes)
            for (const auto &[t, semitones] : bends_under(by[size_t(n.channel & 15)], n)) {
                lo = std::min(lo, n.key + double(semitones));
                hi = std::max(hi, n.key + double(semitones));
            }
        a.low = c_at_or_below(lo);
        a.high = std::max(a.low + 12, c_at_or_below(hi) + (double(c_at_or_below(hi)) < hi ? 12 : 0));
    }
    // Every `step`th octave named, the axis grown to end on a named C.
    const int octaves = (a.high - a.low) / 12;
    int step = 1, named_octaves = octaves;
    for (; step < octaves; ++step) {
        named_octaves = (octaves + step - 1) / step * step;
        if (lane_px * step / named_octaves >= label_px) break;
    }
    if (step >= octaves) named_octaves = step = octaves;
    a.high = a.low + 12 * named_octaves;
    for (int k = a.low; k <= a.high; k += 12 * step) a.labels.push_back(k);
    return a;
}

struct PictureBuilder::State {
    float rate = 48000.0f;
    int width = 0, height = 0;
    size_t cap = 0;  // columns kept before pairs are merged
    int64_t frames = 0;

    // Waveform: bins of wave_hop frames each.
    int64_t wave_hop = 1;
    std::vector<WaveBin> bins;
    WaveBin pending;
    double peak = 0.0;

    // Spectrum: a column of `bands` levels every column_hop frames, centred on
    // its stretch, in half-dB steps above db_floor.
    int bands = 0;
    double fmin = 20.0, fmax = 24000.0;
    std::vector<std::pair<int, int>> band_bins;  // FFT bins under each band, top band first
    int64_t column_hop = first_spectrum_hop;
    std::vector<uint8_t> spectrum;  // columns x bands
    size_t columns = 0;
    std::vector<float> history;  // mono samples from frame history_start on
    int64_t history_start = 0;
    float *in = nullptr;
    fftwf_complex *out = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<float> window;
    std::vector<float> magnitude;
    double window_sum = 0.0;

    void add_bin(const WaveBin &b) {
        bins.push_back(b);
        if (bins.size() >= cap) {
            for (size_t i = 0; i < bins.size() / 2; ++i) {
                WaveBin m = bins[2 * i];
                m.merge(bins[2 * i + 1]);
                bins[i] = m;
            }
            bins.resize(bins.size() / 2);
            wave_hop *= 2;
        }
    }

    int64_t column_centre(size_t c) const { return int64_t(c) * column_hop + column_hop / 2; }

    void compute_column() {
        const int64_t first = column_centre(columns) - fft_size / 2;
        const int64_t end = history_start + int64_t(history.size());
        for (int i = 0; i < fft_size; ++i) {
            const int64_t k = first + i;
            in[i] = (k >= history_start && k < end) ? history[size_t(k - history_start)] * window[size_t(i)] : 0.0f;
        }
        fftwf_execute(plan);
        for (int k = 0; k <= fft_size / 2; ++k)
            magnitude[size_t(k)] = float(std::hypot(out[k][0], out[k][1]) * 2.0 / window_sum);
        const size_t at = spectrum.size();
        spectrum.resize(at + size_t(bands));
        for (int b = 0; b < bands; ++b) {
            float m = 0;
            for (int k = band_bins[size_t(b)].first; k <= band_bins[size_t(b)].second; ++k)
                m = std::max(m, magnitude[size_t(k)]);
            const double db = m > 0 ? db_from_gain(double(m)) : db_floor - 10.0;
            spectrum[at + size_t(b)] = uint8_t(std::clamp(std::lround((db - db_floor) * 2.0), 0L, 255L));
        }
        ++columns;
        if (columns >= cap) {
            // Two neighbouring columns become one, keeping the louder level.
            for (size_t c = 0; c < columns / 2; ++c)
                for (int b = 0; b < bands; ++b)
                    spectrum[c * size_t(bands) + size_t(b)] = std::max(spectrum[2 * c * size_t(bands) + size_t(b)],
                                                                   spectrum[(2 * c + 1) * size_t(bands) + size_t(b)]);
            columns /= 2;
            spectrum.resize(columns * size_t(bands));
            column_hop *= 2;
        }
    }

    // Columns whose window the samples so far cover; then drops the samples
    // no later column needs.
    void advance() {
        const int64_t end = history_start + int64_t(history.size());
        while (column_centre(columns) + fft_size / 2 <= end) compute_column();
        const int64_t needed = column_centre(columns) - fft_size / 2;
        if (needed - history_start > 16384) {
            const int64_t drop = std::min<int64_t>(needed - history_start, int64_t(history.size()));
            history.erase(history.begin(), history.begin() + drop);
            history_start += drop;
        }
    }

    // The columns whose centre lies inside the sound, zero past its end.
    void finish() {
        if (pending.n > 0) {
            add_bin(pending);
            pending = WaveBin{};
        }
        while (column_centre(columns) < frames) compute_column();
    }
};

PictureBuilder::PictureBuilder(float sample_rate, int width, int height) : s_(std::make_unique<State>()) {
    if (width < picture_min_width || height < picture_min_height || width > 8192 || height > 8192)
        throw std::runtime_error("a picture is at least " + std::to_string(picture_min_width) + "x" +
                                 std::to_string(picture_min_height) + " and at most 8192x8192 pixels");
    if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate))
        throw std::runtime_error("a picture needs a positive sample rate");
    // A picture that could not be drawn fails now, before the sound is made.
    picture_font_face();
    State &s = *s_;
    s.rate = sample_rate;
    s.width = width;
    s.height = height;
    s.cap = size_t(2 * width);
    s.bands = std::clamp(height, 128, 1024);
    s.fmin = std::max(20.0, 2.0 * sample_rate / fft_size);
    s.fmax = sample_rate / 2.0;
    s.band_bins.resize(size_t(s.bands));
    for (int b = 0; b < s.bands; ++b) {
        const auto freq = [&](double r) { return s.fmin * std::pow(s.fmax / s.fmin, 1.0 - r / s.bands); };
        int hi = int(std::floor(freq(b) * fft_size / sample_rate));
        int lo = int(std::ceil(freq(b + 1) * fft_size / sample_rate));
        hi = std::clamp(hi, 1, fft_size / 2);
        lo = std::clamp(lo, 1, hi);
        s.band_bins[size_t(b)] = {lo, hi};
    }
    s.in = fftwf_alloc_real(fft_size);
    s.out = fftwf_alloc_complex(fft_size / 2 + 1);
    if (!s.in || !s.out) {
        fftwf_free(s.in);
        fftwf_free(s.out);
        throw std::runtime_error("cannot allocate the spectrogram");
    }
    s.plan = fftwf_plan_dft_r2c_1d(fft_size, s.in, s.out, FFTW_ESTIMATE);
    s.window.resize(fft_size);
    for (int i = 0; i < fft_size; ++i) {
        s.window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * pi * i / fft_size));
        s.window_sum += s.window[size_t(i)];
    }
    s.magnitude.resize(fft_size / 2 + 1);
}

PictureBuilder::~PictureBuilder() {
    if (s_->plan) fftwf_destroy_plan(s_->plan);
    fftwf_free(s_->in);
    fftwf_free(s_->out);
}

int64_t PictureBuilder::frames() const { return s_->frames; }

size_t PictureBuilder::bytes_held() const {
    return s_->bins.capacity() * sizeof(WaveBin) + s_->spectrum.capacity() + s_->history.capacity() * sizeof(float);
}

void PictureBuilder::write(const float *stereo, size_t frames) {
    State &s = *s_;
    for (size_t i = 0; i < frames; ++i) {
        float m = 0.5f * stereo[2 * i] + 0.5f * stereo[2 * i + 1];
        if (!std::isfinite(m)) m = 0.0f;
        s.peak = std::max(s.peak, double(std::fabs(m)));
        s.pending.add(m);
        if (s.pending.n >= s.wave_hop) {
            s.add_bin(s.pending);
            s.pending = WaveBin{};
        }
        s.history.push_back(m);
        if ((i & 1023) == 1023) s.advance();
    }
    s.frames += int64_t(frames);
    s.advance();
}

namespace {

struct Layout {
    double fs;  // font size in pixels
    int left, right, top, bottom, gap;
    int pw;
    int wave_y, wave_h, lane_y, lane_h, spectrum_y, spectrum_h;
};

// `lane`: a lane under the waveform; `notes`: with notes in it, which get
// the room to read their pitches.
Layout layout_for(int w, int h, bool lane, bool notes) {
    Layout L{};
    L.fs = std::clamp(std::min(h / 46.0, w / 72.0), 9.0, 22.0);
    L.left = int(std::lround(L.fs * 5.0));
    L.right = int(std::lround(L.fs * 5.2));
    L.top = int(std::lround(L.fs * 2.4));
    L.bottom = int(std::lround(L.fs * 3.3));
    L.gap = int(std::lround(L.fs * 0.6));
    L.pw = w - L.left - L.right;
    const int ph = h - L.top - L.bottom;
    L.wave_h = int(ph * 0.27);
    L.lane_h = !lane ? 0 : notes ? std::max(int(ph * 0.2), int(L.fs * 3.3)) : std::max(int(ph * 0.11), int(L.fs * 2.2));
    L.wave_y = L.top;
    L.lane_y = L.wave_y + L.wave_h + L.gap;
    L.spectrum_y = L.lane_y + L.lane_h + (lane ? L.gap : 0);
    L.spectrum_h = L.top + ph - L.spectrum_y;
    return L;
}

class Painter {
public:
    Painter(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr_(cairo_create(surface_)) {
        cairo_set_font_face(cr_, picture_font_face());
        cairo_font_options_t *fo = cairo_font_options_create();
        cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
        cairo_set_font_options(cr_, fo);
        cairo_font_options_destroy(fo);
    }
    ~Painter() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Painter(const Painter &) = delete;
    Painter &operator=(const Painter &) = delete;

    cairo_t *cr() { return cr_; }
    void colour(Rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha); }
    // A filled rectangle on whole pixels, without smoothing.
    void fill(double x, double y, double w, double h, Rgb c, double alpha = 1.0) {
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
        colour(c, alpha);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    }
    void hline(double x0, double x1, double y, Rgb c, double width = 1.0) {
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
        colour(c);
        cairo_set_line_width(cr_, width);
        cairo_move_to(cr_, x0, std::floor(y) + 0.5);
        cairo_line_to(cr_, x1, std::floor(y) + 0.5);
        cairo_stroke(cr_);
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    }
    void vline(double x, double y0, double y1, Rgb c) {
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
        colour(c);
        cairo_set_line_width(cr_, 1.0);
        cairo_move_to(cr_, std::floor(x) + 0.5, y0);
        cairo_line_to(cr_, std::floor(x) + 0.5, y1);
        cairo_stroke(cr_);
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    }
    double text_width(const std::string &t, double size) {
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr_, t.c_str(), &e);
        return e.x_advance;
    }
    // Text with its baseline at y; `align` 0 left, 0.5 centred, 1 right of x.
    void text(const std::string &t, double x, double y, double size, Rgb c, double align = 0.0) {
        const std::string d = drawable_text(t);
        const double w = text_width(d, size);
        colour(c);
        cairo_move_to(cr_, std::round(x - align * w), std::round(y));
        cairo_show_text(cr_, d.c_str());
    }
    // Text on a box of the panel's colour, to stay readable over a drawing.
    void boxed_text(const std::string &t, double x, double y, double size, Rgb c, double align = 0.0) {
        const std::string d = drawable_text(t);
        const double w = text_width(d, size);
        fill(std::round(x - align * w - size * 0.3), std::round(y - size * 0.95), std::round(w + size * 0.6),
             std::round(size * 1.3), panel, 0.8);
        text(d, x, y, size, c, align);
    }
    // The text cut with an ellipsis to fit `width`.
    std::string fitted(const std::string &t, double size, double width) {
        std::string d = drawable_text(t);
        if (text_width(d, size) <= width) return d;
        while (!d.empty() && text_width(d + "\u2026", size) > width) {
            d.pop_back();
            while (!d.empty() && (static_cast<unsigned char>(d.back()) & 0xC0) == 0x80) d.pop_back();
            if (!d.empty() && static_cast<unsigned char>(d.back()) >= 0xC0) d.pop_back();
        }
        return d + "\u2026";
    }
    // Direct pixel access for the spectrogram.
    void put_pixels(int x, int y0, const std::vector<Rgb> &column) {
        cairo_surface_flush(surface_);
        unsigned char *data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        for (size_t i = 0; i < column.size(); ++i) {
            uint32_t *px = reinterpret_cast<uint32_t *>(data + size_t(y0 + int(i)) * size_t(stride)) + x;
            *px = (uint32_t(column[i].r) << 16) | (uint32_t(column[i].g) << 8) | uint32_t(column[i].b);
        }
        cairo_surface_mark_dirty(surface_);
    }
    std::vector<unsigned char> png() {
        cairo_surface_flush(surface_);
        std::vector<unsigned char> bytes;
        const auto append = [](void *closure, const unsigned char *data, unsigned int length) {
            auto *v = static_cast<std::vector<unsigned char> *>(closure);
            v->insert(v->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        };
        if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS ||
            cairo_surface_write_to_png_stream(surface_, append, &bytes) != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error(std::string("cannot encode the picture: ") +
                                     cairo_status_to_string(cairo_status(cr_)));
        return bytes;
    }

private:
    cairo_surface_t *surface_;
    cairo_t *cr_;
};

// What the waveform panel is drawn from.
struct WaveView {
    const std::vector<WaveBin> &bins;  // `hop` frames each
    int64_t hop, frames;
    double peak;  // the largest |x|
    float rate;   // Hz
};

// The time axis every panel shares.
struct TimeAxis {
    double x0, pw, seconds;
    std::vector<double> ticks;  // seconds with a grid line
    double x(double t) const { return seconds > 0 ? x0 + t / seconds * pw : x0; }
};

// The bins under pixel column `x` of the `pw` columns, widened to at least
// `min_frames` around its centre (the nearest bin when bins are wider).
WaveBin bins_under(const WaveView &v, int x, double pw, double min_frames = 0.0) {
    const size_t nb = v.bins.size();
    double f0 = double(x) / pw * double(v.frames), f1 = double(x + 1) / pw * double(v.frames);
    if (f1 - f0 < min_frames) {
        const double c = (f0 + f1) / 2;
        f0 = c - min_frames / 2;
        f1 = c + min_frames / 2;
    }
    size_t b0 = size_t(std::clamp(f0 / double(v.hop), 0.0, double(nb - 1)));
    size_t b1 = size_t(std::clamp(std::ceil(f1 / double(v.hop)) - 1.0, double(b0), double(nb - 1)));
    WaveBin m;
    for (size_t b = b0; b <= b1; ++b) m.merge(v.bins[b]);
    return m;
}

// The wave scaled to its peak: the range of each column, its RMS band
// inside, and full scale marked when the sound goes beyond it.
void draw_wave(Painter &p, const WaveView &v, const Layout &L, const TimeAxis &T) {
    const double fs = L.fs, small = fs * 0.85, x0 = T.x0, x1 = T.x0 + T.pw;
    const double scale = v.peak > 0 ? v.peak : 1.0;
    const auto wave_y = [&](double a) { return L.wave_y + (1.0 - a / scale) * 0.5 * (L.wave_h - 1); };
    for (double t : T.ticks) p.vline(T.x(t), L.wave_y, L.wave_y + L.wave_h, grid);
    for (double a : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        const double y = wave_y(a * scale);
        p.hline(x0, x1, y, grid);
        p.vline(x0 - fs * 0.3, y, y + 1, ink);
        p.hline(x0 - fs * 0.35, x0, y, ink);
        if (a != 0.5 && a != -0.5)
            p.text(number_label(a * scale, "%.3g"), x0 - fs * 0.5, y + fs * 0.35, small, ink, 1.0);
    }
    if (v.peak > 1.0)
        for (double a : {-1.0, 1.0}) p.hline(x0, x1, wave_y(a), wave_over);
    for (int x = 0; x < L.pw && !v.bins.empty() && v.frames > 0; ++x) {
        const WaveBin m = bins_under(v, x, L.pw);
        if (m.n == 0) continue;
        const double rms = std::sqrt(m.sumsq / double(m.n));
        const double ya = std::floor(wave_y(m.hi)), yb = std::floor(wave_y(m.lo));
        const bool over = m.hi > 1.0f || m.lo < -1.0f;
        p.fill(x0 + x, ya, 1, std::max(1.0, yb - ya + 1), over ? wave_over : wave);
        const double ra = std::floor(wave_y(std::min(rms, double(m.hi)))),
                     rb = std::floor(wave_y(std::max(-rms, double(m.lo))));
        if (rb > ra) p.fill(x0 + x, ra, 1, rb - ra + 1, over ? wave_over : wave_rms);
    }
    p.boxed_text("scaled to the peak, " + dbfs_text(v.peak), x0 + fs * 0.5, L.wave_y + fs * 1.2, small, dim_ink);
}

// The level in dBFS: for each column the peak (and inside it the RMS) over
// at least level_window_seconds, rising from the floor at the panel's
// bottom to 0 dBFS at its top, or to the peak's level rounded up to 6 dB
// when the sound goes beyond full scale (full scale is marked then).
constexpr double level_window_seconds = 0.02;

void draw_level(Painter &p, const WaveView &v, const Layout &L, const TimeAxis &T) {
    const double fs = L.fs, small = fs * 0.85, x0 = T.x0, x1 = T.x0 + T.pw;
    const double top_db = v.peak > 1.0 ? std::ceil(db_from_gain(v.peak) / 6.0) * 6.0 : 0.0;
    const double bottom = L.wave_y + L.wave_h - 1;
    const auto level_y = [&](double db) {
        return L.wave_y + (top_db - std::clamp(db, wave_db_floor, top_db)) / (top_db - wave_db_floor) * (L.wave_h - 1);
    };
    for (double t : T.ticks) p.vline(T.x(t), L.wave_y, L.wave_y + L.wave_h, grid);
    // Gridlines every 10 dB, or 20 when they would crowd their labels.
    const double range = top_db - wave_db_floor;
    const double step = (L.wave_h - 1) * 10.0 / range >= fs * 1.3 ? 10.0 : 20.0;
    for (double db = std::floor(top_db / step) * step; db >= wave_db_floor - 1e-9; db -= step) {
        const double y = level_y(db);
        p.hline(x0, x1, y, grid);
        p.hline(x0 - fs * 0.35, x0, y, ink);
        p.text(number_label(db), x0 - fs * 0.5, y + fs * 0.35, small, ink, 1.0);
    }
    if (v.peak > 1.0) p.hline(x0, x1, level_y(0.0), wave_over);
    const double window = level_window_seconds * double(v.rate);
    for (int x = 0; x < L.pw && !v.bins.empty() && v.frames > 0; ++x) {
        const WaveBin m = bins_under(v, x, L.pw, window);
        if (m.n == 0) continue;
        const double peak = std::max(std::fabs(double(m.lo)), std::fabs(double(m.hi)));
        const double rms = std::sqrt(m.sumsq / double(m.n));
        if (!(peak > 0) || db_from_gain(peak) <= wave_db_floor) continue;
        const double ya = std::floor(level_y(db_from_gain(peak)));
        p.fill(x0 + x, ya, 1, bottom - ya + 1, wave);
        if (rms > 0 && db_from_gain(rms) > wave_db_floor) {
            const double ra = std::floor(level_y(db_from_gain(rms)));
            if (bottom > ra) p.fill(x0 + x, ra, 1, bottom - ra + 1, wave_rms);
        }
        // What lies beyond full scale.
        if (peak > 1.0) {
            const double yf = std::floor(level_y(0.0));
            p.fill(x0 + x, ya, 1, std::max(1.0, yf - ya), wave_over);
        }
    }
    p.boxed_text("level in dBFS, peak " + dbfs_text(v.peak) + ", floor " + number_label(wave_db_floor) + " dB",
                 x0 + fs * 0.5, L.wave_y + fs * 1.2, small, dim_ink);
}

// The notes lane: the notes on a pitch axis with an octave line at each C,
// the bent pitch of every note its channel bends as a line over the note,
// and the automated parameters on their 0..1 range.
void draw_lane(Painter &p, const PictureMarks &marks, const Layout &L, const TimeAxis &T) {
    const double fs = L.fs, small = fs * 0.85, x0 = T.x0, x1 = T.x0 + T.pw, seconds = T.seconds;
    p.fill(x0, L.lane_y, L.pw, L.lane_h, panel);
    for (double t : T.ticks) p.vline(T.x(t), L.lane_y, L.lane_y + L.lane_h, grid);
    std::vector<std::pair<std::string, Rgb>> labels;
    if (!marks.notes.empty()) {
        const PitchAxis axis = pitch_axis(marks, L.lane_h - 4, small * 1.25);
        const double keys = axis.high - axis.low;
        const double bar_h = std::clamp((L.lane_h - 4) / (keys + 1), 2.0, fs * 0.8);
        // The centre of a pitch's row, in semitones from C-1.
        const auto pitch_y = [&](double pitch) {
            return L.lane_y + 2 + bar_h / 2 + (axis.high - pitch) / keys * (L.lane_h - 4 - bar_h);
        };
        for (int k = axis.low; k <= axis.high; k += 12) p.hline(x0, x1, pitch_y(k), grid);
        for (int k : axis.labels) {
            const double y = pitch_y(k);
            p.hline(x0 - fs * 0.35, x0, y, ink);
            // The name beside its line, kept inside the lane at the edges.
            const double baseline = std::clamp(y + fs * 0.35, L.lane_y + small * 0.8, double(L.lane_y + L.lane_h));
            p.text(note_name(k), x0 - fs * 0.5, baseline, small, ink, 1.0);
        }
        const bool named = marks.notes.size() <= 24 && bar_h >= fs * 0.6;
        for (const auto &n : marks.notes) {
            const double yy = pitch_y(n.key) - bar_h / 2;
            const double xa = T.x(std::clamp(n.start, 0.0, seconds)), xb = T.x(std::clamp(n.end, 0.0, seconds));
            p.fill(std::floor(xa), std::floor(yy), std::max(1.0, std::floor(xb) - std::floor(xa)), std::floor(bar_h),
                   note_colour);
            if (named) p.text(note_name(n.key), xa + 2, yy - 1, fs * 0.7, note_colour);
        }
        // The bent pitch, a step at each bend, over every note that is bent
        // while it sounds.
        const ChannelBends by = bends_by_channel(marks);
        cairo_t *cr = p.cr();
        bool bent_any = false;
        for (const auto &n : marks.notes) {
            const auto steps = bends_under(by[size_t(n.channel & 15)], n);
            if (std::all_of(steps.begin(), steps.end(), [](const auto &b) { return b.second == 0.0f; })) continue;
            bent_any = true;
            p.colour(bend_colour);
            cairo_set_line_width(cr, std::max(1.5, fs / 7));
            const double end = std::clamp(n.end, 0.0, seconds);
            cairo_move_to(cr, T.x(std::clamp(n.start, 0.0, seconds)), pitch_y(n.key + double(steps.front().second)));
            for (size_t i = 1; i < steps.size(); ++i) {
                const double x = T.x(std::clamp(steps[i].first, 0.0, seconds));
                cairo_line_to(cr, x, pitch_y(n.key + double(steps[i - 1].second)));
                cairo_line_to(cr, x, pitch_y(n.key + double(steps[i].second)));
            }
            cairo_line_to(cr, T.x(end), pitch_y(n.key + double(steps.back().second)));
            cairo_stroke(cr);
        }
        if (bent_any) labels.emplace_back("pitch bend", bend_colour);
    }
    size_t ci = 0;
    for (const auto &c : marks.automations) {
        if (c.points.empty()) continue;
        const Rgb col = curve_colours[ci++ % (sizeof curve_colours / sizeof curve_colours[0])];
        const auto cy = [&](float v) { return L.lane_y + 2 + (1.0 - std::clamp(double(v), 0.0, 1.0)) * (L.lane_h - 4); };
        cairo_t *cr = p.cr();
        p.colour(col);
        cairo_set_line_width(cr, std::max(1.0, fs / 8));
        cairo_move_to(cr, x0, cy(c.points.front().second));
        for (const auto &pt : c.points) cairo_line_to(cr, T.x(std::clamp(pt.first, 0.0, seconds)), cy(pt.second));
        cairo_line_to(cr, x1, cy(c.points.back().second));
        cairo_stroke(cr);
        for (const auto &pt : c.points) {
            if (pt.first > seconds) continue;
            cairo_arc(cr, T.x(pt.first), cy(pt.second), std::max(1.5, fs / 5), 0, 2 * pi);
            cairo_fill(cr);
        }
        labels.emplace_back(c.name, col);
    }
    // The curves' names in a row at the lane's top right.
    double lx = x1 - fs * 0.4;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        p.boxed_text(it->first, lx, L.lane_y + fs * 0.85, fs * 0.7, it->second, 1.0);
        lx -= p.text_width(it->first, fs * 0.7) + fs * 1.2;
    }
    if (marks.notes.empty())
        p.text("automation", x0 - fs * 0.5, L.lane_y + L.lane_h / 2.0 + fs * 0.3, small, ink, 1.0);
}

}  // namespace

std::vector<unsigned char> PictureBuilder::encode(const std::string &title, const PictureMarks &marks,
                                                  WaveScale scale) {
    State &s = *s_;
    s.finish();
    const int w = s.width, h = s.height;
    const bool lane = !marks.notes.empty() || !marks.automations.empty();
    const Layout L = layout_for(w, h, lane, !marks.notes.empty());
    const double fs = L.fs, small = fs * 0.85;
    const double seconds = double(s.frames) / s.rate;
    const double x0 = L.left, x1 = L.left + L.pw;
    const auto time_x = [&](double t) { return seconds > 0 ? x0 + t / seconds * L.pw : x0; };

    Painter p(w, h);
    p.fill(0, 0, w, h, background);

    // Title, and what the sound is on the right.
    char facts[96];
    std::snprintf(facts, sizeof facts, "%.3f s  \u00b7  %g Hz", seconds, double(s.rate));
    const double facts_w = p.text_width(facts, small);
    p.text(facts, x1, L.top - fs * 0.8, small, dim_ink, 1.0);
    p.text(p.fitted(title, fs * 1.05, L.pw - facts_w - fs * 2), x0, L.top - fs * 0.8, fs * 1.05, ink);

    // Time grid, shared by every panel.
    std::vector<double> ticks;
    if (seconds > 0) {
        const double step = nice_step(seconds, std::max(2, int(L.pw / (fs * 6))));
        for (double t = 0; t <= seconds + 1e-9; t += step) ticks.push_back(t);
    }

    // ---- waveform, scaled to its peak, or its level in dBFS
    p.fill(x0, L.wave_y, L.pw, L.wave_h, panel);
    const WaveView view{s.bins, s.wave_hop, s.frames, s.peak, s.rate};
    const TimeAxis axis{x0, double(L.pw), seconds, ticks};
    if (scale == WaveScale::db) draw_level(p, view, L, axis);
    else draw_wave(p, view, L, axis);

    // ---- notes and automation along the time axis
    if (lane) draw_lane(p, marks, L, axis);

    // ---- spectrogram
    const int bands = s.bands;
    const size_t ncols = s.columns;
    std::vector<Rgb> column(size_t(std::max(L.spectrum_h, 0)));
    std::vector<uint8_t> levels(static_cast<size_t>(bands));
    for (int x = 0; x < L.pw; ++x) {
        std::fill(levels.begin(), levels.end(), uint8_t(0));
        if (ncols > 0 && s.frames > 0) {
            // The columns whose centre falls under this pixel column, or the nearest.
            const double f0 = double(x) / L.pw * double(s.frames), f1 = double(x + 1) / L.pw * double(s.frames);
            const double hop = double(s.column_hop);
            long c0 = long(std::ceil((f0 - hop / 2) / hop)), c1 = long(std::ceil((f1 - hop / 2) / hop)) - 1;
            if (c1 < c0) c0 = c1 = long(std::lround(((f0 + f1) / 2 - hop / 2) / hop));
            c0 = std::clamp(c0, 0L, long(ncols) - 1);
            c1 = std::clamp(c1, c0, long(ncols) - 1);
            for (long c = c0; c <= c1; ++c)
                for (int b = 0; b < bands; ++b)
                    levels[size_t(b)] = std::max(levels[size_t(b)], s.spectrum[size_t(c) * size_t(bands) + size_t(b)]);
        }
        for (int y = 0; y < L.spectrum_h; ++y) {
            const int b = std::min(bands - 1, int((y + 0.5) / L.spectrum_h * bands));
            column[size_t(y)] = heat(levels[size_t(b)] / 2.0 / -db_floor);
        }
        p.put_pixels(L.left + x, L.spectrum_y, column);
    }
    for (double t : ticks) {
        p.vline(time_x(t), L.spectrum_y + L.spectrum_h, L.spectrum_y + L.spectrum_h + fs * 0.4, ink);
        p.vline(time_x(t), L.wave_y + L.wave_h, L.wave_y + L.wave_h + fs * 0.3, ink);
    }
    // Frequency axis: 1, 2, 5 times powers of ten inside the range.
    const auto spectrum_y = [&](double f) {
        return L.spectrum_y + (1.0 - std::log(f / s.fmin) / std::log(s.fmax / s.fmin)) * L.spectrum_h;
    };
    double last_label_y = -1e9;
    for (double decade = 10; decade < s.fmax; decade *= 10)
        for (double m : {1.0, 2.0, 5.0}) {
            const double f = decade * m;
            if (f < s.fmin || f > s.fmax) continue;
            const double y = spectrum_y(f);
            p.hline(x0 - fs * 0.35, x0, y, ink);
            if (std::fabs(y - last_label_y) < fs * 1.1) continue;
            p.text(hz_label(f), x0 - fs * 0.5, y + fs * 0.35, small, ink, 1.0);
            last_label_y = y;
        }
    p.text("Hz", x0 - fs * 0.5, L.spectrum_y + L.spectrum_h + fs * 1.45, small, dim_ink, 1.0);

    // Colour scale beside the spectrogram.
    const double bar_x = x1 + fs * 0.8, bar_w = fs * 0.9;
    for (int y = 0; y < L.spectrum_h; ++y)
        p.fill(bar_x, L.spectrum_y + y, bar_w, 1, heat(1.0 - double(y) / std::max(1, L.spectrum_h - 1)));
    for (double db = 0; db >= db_floor; db -= 20) {
        const double y = L.spectrum_y + (db / db_floor) * (L.spectrum_h - 1);
        p.hline(bar_x + bar_w, bar_x + bar_w + fs * 0.3, y, ink);
        p.text(number_label(db), bar_x + bar_w + fs * 0.45, y + fs * 0.35, small, ink);
    }
    p.text("dB", bar_x, L.spectrum_y - fs * 0.35, small, dim_ink);

    // Time labels under the spectrogram.
    double last_right = -1e9;
    for (double t : ticks) {
        const std::string l = number_label(t);
        const double lw = p.text_width(l, small);
        const double cx = std::clamp(time_x(t), x0 + lw / 2, double(w) - lw / 2 - 1);
        if (cx - lw / 2 < last_right + fs * 0.5) continue;
        p.text(l, cx, L.spectrum_y + L.spectrum_h + fs * 1.45, small, ink, 0.5);
        last_right = cx + lw / 2;
    }
    p.text("time (s)", x0 + L.pw / 2.0, L.spectrum_y + L.spectrum_h + fs * 2.75, small, dim_ink, 0.5);

    return p.png();
}

std::vector<unsigned char> encode_picture(const std::vector<float> &stereo, float sample_rate, int width,
                                          int height, const std::string &title, const PictureMarks &marks,
                                          WaveScale scale) {
    PictureBuilder b(sample_rate, width, height);
    b.write(stereo.data(), stereo.size() / 2);
    return b.encode(title, marks, scale);
}

void write_picture(const std::string &path, const std::vector<float> &stereo, float sample_rate, int width,
                   int height, const std::string &title) {
    const std::vector<unsigned char> png = encode_picture(stereo, sample_rate, width, height, title);
    OutputFile out(path);
    out.write(png.data(), png.size());
    out.finish();
}

}  // namespace torvu::host
