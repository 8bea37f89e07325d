// Levels in decibels: a linear gain or amplitude and its dB value, and the
// way zqhost prints a level against full scale.
//
// Thread: pure functions, callable from any thread at once. Real-time:
// gain_from_db and db_from_gain neither allocate nor lock; dbfs_text
// builds a string.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace torvu::host {

// The lowest level --normalize (and a batch job's "normalize") may ask for.
inline constexpr double min_normalize_dbfs = -200.0;

// Below this peak (-120 dBFS, linear) a render counts as silent.
inline constexpr double silence_peak = 1e-6;

// The linear gain of `db` decibels: 10^(db / 20), in double.
inline double gain_from_db(double db) { return std::pow(10.0, db / 20.0); }

// The decibels of a linear gain or amplitude: 20 log10(gain); -inf for 0,
// NaN below it.
inline double db_from_gain(double gain) { return 20.0 * std::log10(gain); }

// An amplitude against full scale (1.0) as "-6.0 dBFS", one decimal;
// "-inf dBFS" for 0, below it and NaN.
inline std::string dbfs_text(double amplitude) {
    if (!(amplitude > 0)) return "-inf dBFS";
    char b[32];
    const double db = db_from_gain(amplitude);
    // Just under full scale (a PCM file's largest positive sample) reads
    // 0.0, not -0.0.
    std::snprintf(b, sizeof b, "%.1f dBFS", db < 0 && db > -0.05 ? 0.0 : db);
    return b;
}

}  // namespace torvu::host
