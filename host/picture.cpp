/*
 * Draws a stereo signal as a PNG with a waveform above a spectrogram, returned as bytes or written
 * to a path. The samples are mixed to mono once, and both panels spread the same frames over the
 * same pixel columns, so they line up in time. The layout is worked out first, since panels, axes
 * and labels all take their positions from it. Everything is painted into one canvas, later
 * strokes covering earlier ones, and the finished rows are then handed to the encoder.
 */
#include "picture.h"

#include "output_file.h"
#include "picture_font.h"

#include <fftw3.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace torvu::host {
namespace {

// Must stay three packed bytes: encode_png passes canvas rows to libpng as they are, and
// encode_picture asserts the size.
struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb background{18, 18, 24}, panel{8, 8, 12}, ink{220, 220, 225}, grid{55, 55, 70},
    wave{90, 200, 255}, wave_over{255, 80, 60};

// An RGB pixel grid stored row by row from the top. Writes outside it are dropped, so drawing code
// may let labels and ticks run over the edge.
class Canvas {
public:
    Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * size_t(h), background) {}
    int width() const { return w_; }
    int height() const { return h_; }
    void set(int x, int y, Rgb c) {
        if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[size_t(y) * size_t(w_) + size_t(x)] = c;
    }
    // Fills up to but not including x1 and y1, so neighbouring rectangles share no pixels.
    // Clipping the loop bounds also saves walking pixels that set would drop.
    void fill(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = std::max(y0, 0); y < std::min(y1, h_); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, w_); ++x) set(x, y, c);
    }
    // Text with its top-left corner at (x, y), each font pixel `scale` wide.
    void text(int x, int y, const std::string &s, int scale, Rgb c) {
        for (char ch : s) {
            const font::Glyph &g = font::glyph_for(ch);
            for (int r = 0; r < font::glyph_height; ++r)
                for (int k = 0; k < font::glyph_width; ++k)
                    if (g.rows[r][k] == '#') fill(x + k * scale, y + r * scale, x + (k + 1) * scale,
                                                  y + (r + 1) * scale, c);
            // One blank font column separates characters; text_width counts the same advance.
            x += (font::glyph_width + 1) * scale;
        }
    }
    const Rgb *row(int y) const { return &px_[size_t(y) * size_t(w_)]; }

private:
    int w_, h_;
    std::vector<Rgb> px_;
};

// Each character takes its glyph plus a one-column gap, and the gap after the last one is taken
// off, so right-aligned and centred labels sit exactly.
int text_width(const std::string &s, int scale) {
    return s.empty() ? 0 : int(s.size()) * (font::glyph_width + 1) * scale - scale;
}

// Dark blue through purple and orange to pale yellow, for 0..1.
Rgb heat(double v) {
    static const Rgb stops[] = {{0, 0, 0}, {20, 10, 90}, {120, 20, 130}, {210, 60, 60}, {250, 160, 30},
                                {255, 250, 190}};
    v = std::clamp(v, 0.0, 1.0) * 5.0;
    // Capped at 4 so that v = 1 blends fully into the last stop instead of reading past the table.
    // An input of 0.5 becomes 2.5: halfway between stops 2 and 3, giving 165, 40, 95.
    const int i = std::min(int(v), 4);
    const double u = v - i;
    const auto mixc = [&](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (b - a) * u)); };
    return {mixc(stops[i].r, stops[i + 1].r), mixc(stops[i].g, stops[i + 1].g),
            mixc(stops[i].b, stops[i + 1].b)};
}

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks over `span`.
double nice_step(double span, int count) {
    // For a span of 10 and a count of 6, raw is 1.67 and p is 1, so the step is 2. The span must
    // be positive for the logarithm; the caller checks that.
    const double raw = span / std::max(count, 1);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

std::string number_label(double v) {
    char b[32];
    // Values that are zero but for rounding print as "0", not as a tiny exponent or "-0".
    std::snprintf(b, sizeof b, "%g", std::fabs(v) < 1e-12 ? 0.0 : v);
    return b;
}

std::string hz_label(double f) {
    if (f >= 1000) return number_label(f / 1000) + "k";
    return number_label(f);
}

// Called by libpng for each piece of output; the io pointer is the byte vector set in encode_png.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

std::vector<unsigned char> encode_png(const Canvas &c) {
    std::vector<unsigned char> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot encode the picture: out of memory");
    }
    // libpng reports errors by jumping back here, so this must come before the writing calls. The
    // structs are freed before the exception leaves.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode the picture");
    }
    png_set_write_fn(png, &bytes, png_append, nullptr);
    png_set_IHDR(png, info, png_uint_32(c.width()), png_uint_32(c.height()), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < c.height(); ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(c.row(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

}  // namespace

std::vector<unsigned char> encode_picture(const std::vector<float> &stereo, float sample_rate, int width,
                                          int height, const std::string &title) {
    static_assert(sizeof(Rgb) == 3, "rows are written as packed RGB");
    if (width < picture_min_width || height < picture_min_height)
        throw std::runtime_error("picture must be at least " + std::to_string(picture_min_width) + "x" +
                                 std::to_string(picture_min_height));
    // Samples are interleaved left and right; an odd one at the end is ignored.
    const int64_t frames = int64_t(stereo.size() / 2);
    std::vector<float> mono(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        const float v = 0.5f * (stereo[size_t(2 * i)] + stereo[size_t(2 * i + 1)]);
        // One NaN or infinity would spread through every FFT window that covers it, so such
        // samples count as silence.
        mono[size_t(i)] = std::isfinite(v) ? v : 0.0f;
    }
    const double seconds = double(frames) / sample_rate;

    Canvas c(width, height);
    const int scale = (width >= 900 && height >= 540) ? 2 : 1;
    const int line = (font::glyph_height + 3) * scale;
    // Room for the widest expected labels of both panels, so their left edges coincide.
    const int left = text_width("-1.0 ", scale) + text_width("20k", scale) + 8 * scale;
    const int right = 12 * scale;
    const int top = line + 8 * scale;
    const int bottom = 2 * line + 8 * scale;
    const int gap = line + 4 * scale;
    const int pw = width - left - right;
    const int ph = height - top - bottom - gap;
    // The waveform takes three tenths of the height; subtracting gives the spectrogram the rest
    // without losing a pixel to rounding.
    const int wave_h = ph * 3 / 10, spec_h = ph - wave_h;
    const int wy0 = top, sy0 = top + wave_h + gap;

    c.text(left, 4 * scale, title, scale, ink);

    // Waveform: the range of the samples under each column, red beyond full scale.
    c.fill(left, wy0, left + pw, wy0 + wave_h, panel);
    // 1 maps to the panel's top row and -1 to its last, wave_h - 1 below; callers clamp to that
    // range.
    const auto wave_y = [&](double v) { return wy0 + int(std::lround((1.0 - v) * 0.5 * (wave_h - 1))); };
    for (double v : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        const int y = wave_y(v);
        for (int x = left; x < left + pw; ++x) c.set(x, y, grid);
        if (v != 0.5 && v != -0.5) {
            const std::string l = number_label(v);
            c.text(left - 6 * scale - text_width(l, scale), y - 3 * scale, l, scale, ink);
        }
    }
    for (int x = 0; x < pw && frames > 0; ++x) {
        // Each column covers frames a up to b: with 10 frames on 4 columns, column 1 covers 2, 3
        // and 4. With fewer frames than columns, b is raised so that a column still shows one
        // frame.
        const int64_t a = frames * x / pw, b = std::max(a + 1, frames * (x + 1) / pw);
        float lo = mono[size_t(a)], hi = lo;
        for (int64_t i = a; i < b && i < frames; ++i) {
            lo = std::min(lo, mono[size_t(i)]);
            hi = std::max(hi, mono[size_t(i)]);
        }
        // Tested on the unclamped range, since the drawn line is cut to full scale just below.
        const bool over = hi > 1.0f || lo < -1.0f;
        const int y0 = wave_y(std::min(hi, 1.0f)), y1 = wave_y(std::max(lo, -1.0f));
        for (int y = y0; y <= y1; ++y) c.set(left + x, y, over ? wave_over : wave);
    }
    c.text(4 * scale, wy0 + wave_h / 2 - 3 * scale, "AMP", scale, ink);

    // Spectrogram: a Hann-windowed FFT centred on each column, magnitudes in
    // dB (0 dB is a full-scale sine) from -120 to 0.
    const int n = 4096;
    // The bottom is kept at two bins or more, as the FFT cannot resolve lower pitches: at 48000 Hz
    // the bins are about 11.7 Hz apart, so fmin is about 23.4.
    const double fmin = std::max(20.0, 2.0 * sample_rate / n), fmax = sample_rate / 2.0;
    float *in = fftwf_alloc_real(n);
    fftwf_complex *out = fftwf_alloc_complex(n / 2 + 1);
    if (!in || !out) {
        fftwf_free(in);
        fftwf_free(out);
        throw std::runtime_error("cannot allocate the spectrogram");
    }
    // One plan serves all columns; each refills the same input buffer before executing it.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    std::vector<float> window(n);
    double wsum = 0;
    for (int i = 0; i < n; ++i) {
        window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
        // A sine of amplitude A peaks at about A * wsum / 2 in its bin, so scaling by 2 / wsum
        // below brings full scale to 1, or 0 dB.
        wsum += window[size_t(i)];
    }
    // Bins under each pixel row, top row highest.
    std::vector<std::pair<int, int>> rows(static_cast<size_t>(spec_h));
    for (int y = 0; y < spec_h; ++y) {
        // Rows are spaced evenly in log frequency: r = 0 gives fmax and r = spec_h gives fmin.
        const auto freq = [&](double r) { return fmin * std::pow(fmax / fmin, 1.0 - r / spec_h); };
        int b_hi = int(std::floor(freq(y) * n / sample_rate));
        int b_lo = int(std::ceil(freq(y + 1) * n / sample_rate));
        // Bin 0, the constant offset, is left out.
        b_hi = std::clamp(b_hi, 1, n / 2);
        // Low rows can be narrower than a bin. A row spanning bins 3.2 to 3.4 gets b_hi 3 and b_lo
        // 4, and the clamp makes it show bin 3 rather than nothing.
        b_lo = std::clamp(b_lo, 1, b_hi);
        rows[size_t(y)] = {b_lo, b_hi};
    }
    std::vector<float> mag(size_t(n / 2 + 1));
    for (int x = 0; x < pw; ++x) {
        // The middle of the column's share of the frames: with 1000 frames on 4 columns, column 0
        // is centred on 125.
        const int64_t centre = frames * (2 * x + 1) / (2 * pw);
        for (int i = 0; i < n; ++i) {
            const int64_t k = centre - n / 2 + i;
            // Frames before the start and after the end read as silence, so the edge columns need
            // no special case, nor does an empty signal.
            in[i] = (k >= 0 && k < frames) ? mono[size_t(k)] * window[size_t(i)] : 0.0f;
        }
        fftwf_execute(plan);
        for (int k = 0; k <= n / 2; ++k)
            mag[size_t(k)] = float(std::hypot(out[k][0], out[k][1]) * 2.0 / wsum);
        for (int y = 0; y < spec_h; ++y) {
            float m = 0;
            // The loudest bin, not the average, so a narrow peak stays visible in high rows that
            // cover many bins.
            for (int k = rows[size_t(y)].first; k <= rows[size_t(y)].second; ++k) m = std::max(m, mag[size_t(k)]);
            // Silence has no logarithm; -200 lies below the scale and is drawn as the darkest
            // colour.
            const double db = m > 0 ? 20 * std::log10(m) : -200.0;
            // -120 dB maps to 0 and 0 dB to 1, so -60 dB gets the middle colour; heat clamps the
            // rest.
            c.set(left + x, sy0 + y, heat((db + 120.0) / 120.0));
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);

    // Frequency axis: 1, 2, 5 times powers of ten inside the range.
    const auto spec_y = [&](double f) {
        // The inverse of freq above, so ticks meet the rows of their frequency: fmin falls at the
        // bottom edge and fmax at the top.
        return sy0 + int(std::lround((1.0 - std::log(f / fmin) / std::log(fmax / fmin)) * spec_h));
    };
    for (double decade = 10; decade < fmax; decade *= 10)
        for (double m : {1.0, 2.0, 5.0}) {
            const double f = decade * m;
            if (f < fmin || f > fmax) continue;
            const int y = spec_y(f);
            for (int x = left - 4 * scale; x < left; ++x) c.set(x, y, ink);
            const std::string l = hz_label(f);
            c.text(left - 6 * scale - text_width(l, scale), y - 3 * scale, l, scale, ink);
        }
    c.text(4 * scale, sy0 + spec_h / 2 - 3 * scale, "HZ", scale, ink);

    // Time axis under both panels, labels under the spectrogram.
    if (seconds > 0) {
        // Aims at one label per 60 scaled pixels, and at least two steps, to keep labels apart.
        const double step = nice_step(seconds, std::max(2, pw / (60 * scale)));
        // The small allowance keeps the last tick when repeated adding of step lands just past the
        // end.
        for (double t = 0; t <= seconds + 1e-9; t += step) {
            const int x = left + int(std::lround(t / seconds * (pw - 1)));
            for (int y = wy0 + wave_h; y < wy0 + wave_h + 3 * scale; ++y) c.set(x, y, ink);
            for (int y = sy0 + spec_h; y < sy0 + spec_h + 3 * scale; ++y) c.set(x, y, ink);
            const std::string l = number_label(t);
            // Centred under its tick, but pushed left when it would run off the right edge.
            c.text(std::min(x - text_width(l, scale) / 2, width - text_width(l, scale) - 1),
                   sy0 + spec_h + 5 * scale, l, scale, ink);
        }
    }
    const std::string xl = "TIME (S)";
    c.text(left + pw / 2 - text_width(xl, scale) / 2, sy0 + spec_h + 5 * scale + line, xl, scale, ink);

    return encode_png(c);
}

void write_picture(const std::string &path, const std::vector<float> &stereo, float sample_rate,
                   int width, int height, const std::string &title) {
    // Encoding comes before the output is opened, so a picture that cannot be made throws without
    // touching the path.
    const std::vector<unsigned char> png = encode_picture(stereo, sample_rate, width, height, title);
    OutputFile out(path);
    out.write(png.data(), png.size());
    out.finish();
}

}  // namespace torvu::host
