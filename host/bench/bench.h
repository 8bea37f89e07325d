// Measuring what a plugin's voices cost.
//
// One Instance is shared by every voice. A voice is driven the way a host
// plays a held note: note_on once, then block after block prepare_block and
// process_replace with the same frame count. Three measurements:
//   one voice on one thread           -> ns per frame, real-time factor
//   several voices on one thread      -> voices that run in real time on one core
//   several voices on each of N threads, rendered in parallel
//                                     -> voices that run in real time on N cores
// Every voice plays `note` at velocity 1 with the parameters at their reset
// values, and gets silence as its audio input.
//
//   Thread     run_bench blocks the calling thread for about
//              options.seconds; for the parallel run it starts threads - 1
//              threads of its own and joins them before it returns.
//   Real-time  no: it allocates, starts threads and waits for them.
//   Ownership  the Plugin is shared, not kept: run_bench makes its own
//              Instance and voices and releases them before it returns.
//   Units      as at each field below.
#pragma once

#include <plugin/plugin_library.h>

#include <cstdint>
#include <memory>

namespace torvu::host {

struct BenchOptions {
    float sample_rate = 48000.0f;  // Hz, positive
    uint32_t block = 256;          // frames per process_replace, at least 1
    double seconds = 1.0;          // total measuring time (wall clock), split over the runs
    unsigned threads = 0;          // threads of the parallel run; 0 = all hardware threads
    unsigned voices_per_thread = 8;
    uint8_t note = 57;             // MIDI key (note number); 57 is A3, 220 Hz
};

struct BenchRun {
    unsigned threads = 0;
    unsigned voices = 0;           // in all threads together
    uint64_t voice_frames = 0;     // frames rendered, summed over the voices
    double elapsed_s = 0;          // wall clock
    // Voice-frames per second divided by the sample rate: how many voices of
    // this kind keep up with real time at this thread count.
    double realtime_voices = 0;
};

struct BenchResult {
    float sample_rate = 0;
    uint32_t block = 0;
    double ns_per_frame = 0;       // nanoseconds per frame: one voice, one thread
    // Seconds of sound one voice renders per second of computing (above 1 is
    // faster than real time).
    double realtime_factor = 0;
    BenchRun one_voice;
    BenchRun one_core;
    BenchRun all_cores;
    bool output_finite = true;     // no NaN or infinity seen in any output
};

// Runs the three measurements. Throws std::invalid_argument on options out
// of range and LoadError when the plugin cannot make its records.
BenchResult run_bench(const std::shared_ptr<Plugin> &plugin, const BenchOptions &options);

}  // namespace torvu::host
