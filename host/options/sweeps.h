// The values of sweep options: the lists and ranges a batch of renders runs
// through, one setting or the notes and velocities at a time.
//
//   V              one value
//   V1,V2,...      a list
//   LOW:HIGH:COUNT COUNT values evenly from LOW to HIGH, both included
//   LOW:HIGH       any value in between, drawn uniformly (for random jobs;
//                  a sweep of one part only)
// Parts of a list may themselves be LOW:HIGH:COUNT. Notes and velocities
// take whole numbers: V, V1,V2,..., FIRST:LAST[:STEP].
//
// A value that cannot be used is refused with a UsageError whose message
// starts with the `what` or `option` the caller gave (zqhost passes
// "--param fm", "--notes", ...).
//
// Threads:   every function reads only its arguments: any thread, any
//            number at once.
// Real time: no; they allocate and throw.
// Ownership: results own their vectors; nothing refers back to the text
//            parsed.
#pragma once

#include <options/option_values.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// The most values one sweep gives (as many as one batch renders jobs).
inline constexpr size_t sweep_max_values = 1000000;
// The most whole numbers one note or velocity sweep gives.
inline constexpr size_t whole_sweep_max_values = 4096;

// The values a sweep gives one parameter or modulation input: `values` in
// the order written, or (range) the interval to draw from. Values are
// finite floats, in the units of the setting they go to.
struct Sweep {
    std::vector<float> values;
    bool range = false;  // LOW:HIGH: drawn from [low, high)
    float low = 0.0f, high = 1.0f;
};

// A sweep's text: 1..sweep_max_values values, COUNT 1..sweep_max_values.
Sweep parse_sweep(const std::string &text, const std::string &what);
// Whole numbers for notes and velocities: V, V1,V2,..., FIRST:LAST[:STEP]
// (FIRST, FIRST + STEP, ... up to LAST; STEP 1 when left out), each in
// [min, max]; 1..whole_sweep_max_values values.
std::vector<int> parse_whole_sweep(const std::string &text, const std::string &what, int min, int max);
// NAME=VALUES: the name (not empty) and its sweep, refused as
// "OPTION NAME: ..." when the values are not a sweep.
std::pair<std::string, Sweep> named_sweep(const std::string &text, const char *option);

}  // namespace torvu::host
