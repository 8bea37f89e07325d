// The static Windows libraries, used as zqhost.exe will use them: every
// container and codec of libsndfile written and read back, one FFTW real
// transform, and text drawn with Cairo and FreeType into a PNG that libpng
// reads back.

#include <cairo-ft.h>
#include <cairo.h>
#include <fftw3.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <process.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path scratch_dir() {
  fs::path dir = fs::temp_directory_path() / ("torvu_windows_deps_" + std::to_string(_getpid()));
  fs::create_directories(dir);
  return dir;
}

// Frequency of the strongest bin of one channel of an interleaved stereo
// signal (FFTW's real transform over the first n frames).
double peak_hz(const std::vector<float>& stereo, int channel, int n, int rate) {
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = stereo[2 * i + channel];
  std::vector<fftwf_complex> out(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  int best = 1;
  float best_mag = 0.0f;
  for (int k = 1; k <= n / 2; ++k) {
    float mag = std::hypot(out[k][0], out[k][1]);
    if (mag > best_mag) {
      best_mag = mag;
      best = k;
    }
  }
  return double(best) * rate / n;
}

double rms(const std::vector<float>& stereo, int channel, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
  return std::sqrt(sum / double(to - from));
}

struct Codec {
  const char* name;
  const char* extension;
  int format;
  int rate;
  bool lossless;
};

// The formats zqhost writes, one of each codec libsndfile is built with.
const Codec kCodecs[] = {
  {"wav_float", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, true},
  {"flac_24", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, true},
  {"ogg_vorbis", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, false},
  {"ogg_opus", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, false},
  {"mp3", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, false},
};

class CodecTest : public ::testing::TestWithParam<Codec> {};

// Half a second of stereo: 440 Hz on the left at -6 dB, 660 Hz on the right
// at -12 dB. The values are multiples of 2^-23 so that 24-bit PCM holds
// them exactly.
std::vector<float> test_signal(int frames, int rate) {
  std::vector<float> s(2 * size_t(frames));
  const double two_pi = 6.283185307179586;
  for (int i = 0; i < frames; ++i) {
    s[2 * i] = float(std::round(0.5 * std::sin(two_pi * 440.0 * i / rate) * 8388608.0) / 8388608.0);
    s[2 * i + 1] = float(std::round(0.25 * std::sin(two_pi * 660.0 * i / rate) * 8388608.0) / 8388608.0);
  }
  return s;
}

TEST_P(CodecTest, WritesAndReadsBack) {
  const Codec& c = GetParam();
  const int frames = c.rate / 2;
  SF_INFO info{};
  info.samplerate = c.rate;
  info.channels = 2;
  info.format = c.format;
  ASSERT_TRUE(sf_format_check(&info)) << c.name << " is not built into libsndfile";

  const std::vector<float> signal = test_signal(frames, c.rate);
  const fs::path path = scratch_dir() / (std::string(c.name) + "." + c.extension);
  SNDFILE* out = sf_open(path.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_float(out, signal.data(), frames), frames) << sf_strerror(out);
  ASSERT_EQ(sf_close(out), 0);

  const auto size = fs::file_size(path);
  const auto raw = uintmax_t(frames) * 2 * sizeof(float);
  if (c.format == (SF_FORMAT_WAV | SF_FORMAT_FLOAT)) {
    EXPECT_GE(size, raw);
    EXPECT_LT(size, raw + 256);
  } else {
    // Compressed, and not empty.
    EXPECT_GT(size, 1000u);
    EXPECT_LT(size, raw / 2);
  }

  SF_INFO read_info{};
  SNDFILE* in = sf_open(path.string().c_str(), SFM_READ, &read_info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(read_info.format & SF_FORMAT_TYPEMASK, c.format & SF_FORMAT_TYPEMASK);
  EXPECT_EQ(read_info.channels, 2);
  EXPECT_EQ(read_info.samplerate, c.rate);
  if (c.lossless) {
    EXPECT_EQ(read_info.format & SF_FORMAT_SUBMASK, c.format & SF_FORMAT_SUBMASK);
    EXPECT_EQ(read_info.frames, frames);
  } else {
    // Lossy codecs may pad to whole blocks of theirs.
    EXPECT_GE(read_info.frames, frames);
    EXPECT_LT(read_info.frames, frames + 4096);
  }
  std::vector<float> back(2 * size_t(read_info.frames));
  // FLAC's integers read as floats over the full scale 2^23, as they were written.
  sf_command(in, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  ASSERT_EQ(sf_readf_float(in, back.data(), read_info.frames), read_info.frames);
  sf_close(in);

  if (c.lossless) {
    for (int i = 0; i < 2 * frames; ++i) {
      ASSERT_EQ(back[i], signal[i]) << c.name << ": sample " << i;
    }
  } else {
    // The tones come back on their channels at about their levels.
    EXPECT_NEAR(peak_hz(back, 0, 16384, c.rate), 440.0, 2.0 * c.rate / 16384);
    EXPECT_NEAR(peak_hz(back, 1, 16384, c.rate), 660.0, 2.0 * c.rate / 16384);
    const size_t a = frames / 4, b = frames / 2;
    EXPECT_NEAR(rms(back, 0, a, b), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(rms(back, 1, a, b), 0.25 / std::sqrt(2.0), 0.03);
  }
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecTest, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fftw, RealTransformOfACosine) {
  // 3 cos(2 pi 10 n / 256) + 1: bin 0 holds 256, bin 10 holds 3 * 128, the
  // others nothing.
  const int n = 256;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  ASSERT_NE(plan, nullptr);
  for (int i = 0; i < n; ++i) in[i] = 3.0f * float(std::cos(6.283185307179586 * 10.0 * i / n)) + 1.0f;
  fftwf_execute(plan);
  EXPECT_NEAR(out[0][0], 256.0f, 1e-3f);
  EXPECT_NEAR(out[10][0], 384.0f, 1e-3f);
  EXPECT_NEAR(out[10][1], 0.0f, 1e-3f);
  for (int k : {1, 9, 11, 64, 128}) {
    EXPECT_NEAR(std::hypot(out[k][0], out[k][1]), 0.0f, 1e-3f) << "bin " << k;
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

TEST(CairoFreetypePng, DrawsTextFromTheFontFile) {
  FT_Library ft = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(ft, TORVU_FONT_PATH, 0, &face), 0) << TORVU_FONT_PATH;
  EXPECT_STREQ(face->family_name, "DejaVu Sans");

  const int width = 240, height = 60;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_font_face_t* font = cairo_ft_font_face_create_for_ft_face(face, 0);
  cairo_set_font_face(cr, font);
  cairo_set_font_size(cr, 28);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, "440 Hz", &extents);
  EXPECT_GT(extents.width, 60.0);
  EXPECT_LT(extents.width, 200.0);
  cairo_move_to(cr, 10, 40);
  cairo_show_text(cr, "440 Hz");
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  const fs::path png_path = scratch_dir() / "text.png";
  EXPECT_EQ(cairo_surface_write_to_png(surface, png_path.string().c_str()), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  cairo_font_face_destroy(font);
  FT_Done_Face(face);
  FT_Done_FreeType(ft);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png_path.string().c_str())) << image.message;
  EXPECT_EQ(image.width, unsigned(width));
  EXPECT_EQ(image.height, unsigned(height));
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  // The text is there: dark pixels, left of the end of the text only, and
  // antialiased edges between black and white.
  int dark = 0, grey = 0, dark_past_text = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const png_byte v = pixels[size_t(y) * width + x];
      if (v < 64) {
        ++dark;
        if (x > 12 + extents.x_advance) ++dark_past_text;
      } else if (v < 192) {
        ++grey;
      }
    }
  }
  EXPECT_GT(dark, 200);
  EXPECT_LT(dark, width * height / 3);
  EXPECT_GT(grey, 20);
  EXPECT_EQ(dark_past_text, 0);
  fs::remove(png_path);
}

}  // namespace
