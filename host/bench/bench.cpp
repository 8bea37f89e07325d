#include "bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace torvu::host {

namespace {

using clock_type = std::chrono::steady_clock;

// The voices of one thread, with their own output and input buffers.
struct VoiceSet {
    std::vector<std::unique_ptr<Voice>> voices;
    std::vector<float> output;  // 2 * block
    std::vector<float> input;   // block, silent: a plugin that reads input gets zeros
    uint64_t frames = 0;        // per voice
    bool finite = true;
};

VoiceSet make_voices(const std::shared_ptr<Instance> &instance, unsigned count,
                     const BenchOptions &o) {
    VoiceSet set;
    for (unsigned i = 0; i < count; ++i)
        set.voices.push_back(std::make_unique<Voice>(instance, o.sample_rate));
    set.output.assign(2 * size_t(o.block), 0.0f);
    set.input.assign(o.block, 0.0f);
    return set;
}

// Starts the note on every voice, then renders blocks round-robin until
// `deadline`. Blocks are counted in whole rounds so every voice renders the
// same number of frames.
void render_until(VoiceSet &set, const BenchOptions &o, clock_type::time_point deadline) {
    const float freq = note_to_hz(o.note);
    // Each note starts on its targets, as every host starts one: note_on,
    // then a zero-frame block.
    for (auto &v : set.voices) {
        v->note_on(o.note, 1.0f, 0);
        v->prepare_block(0, freq, o.note);
        v->process(set.output.data(), 0, set.input.data(), 1);
    }
    do {
        for (auto &v : set.voices) {
            v->prepare_block(o.block, freq, o.note);
            v->process(set.output.data(), o.block, set.input.data(), 1);
        }
        set.frames += o.block;
        // One look at the output per round keeps the check cheap.
        if (set.finite)
            for (float x : set.output)
                if (!std::isfinite(x)) {
                    set.finite = false;
                    break;
                }
    } while (clock_type::now() < deadline);
}

// Renders `voices_per_thread` voices on each of `threads` threads for
// `seconds`, all threads starting together.
BenchRun measure(const std::shared_ptr<Instance> &instance, unsigned threads,
                 unsigned voices_per_thread, double seconds, const BenchOptions &o,
                 bool &finite) {
    std::vector<VoiceSet> sets;
    for (unsigned t = 0; t < threads; ++t) sets.push_back(make_voices(instance, voices_per_thread, o));

    // One round per thread's voices outside the measured time warms the
    // caches and the plugin's tables.
    for (auto &s : sets) {
        render_until(s, o, clock_type::now());
        s.frames = 0;
    }

    const auto budget = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(seconds));
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    clock_type::time_point start, deadline;
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            render_until(sets[t], o, deadline);
        });
    }
    while (ready.load() + 1 < threads) std::this_thread::yield();
    start = clock_type::now();
    deadline = start + budget;
    go.store(true, std::memory_order_release);
    render_until(sets[0], o, deadline);
    for (auto &th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

    BenchRun run;
    run.threads = threads;
    run.voices = threads * voices_per_thread;
    for (const auto &s : sets) {
        run.voice_frames += s.frames * s.voices.size();
        finite = finite && s.finite;
    }
    run.elapsed_s = elapsed;
    run.realtime_voices = elapsed > 0 ? double(run.voice_frames) / elapsed / o.sample_rate : 0;
    return run;
}

}  // namespace

BenchResult run_bench(const std::shared_ptr<Plugin> &plugin, const BenchOptions &options) {
    BenchOptions o = options;
    if (!(o.sample_rate > 0.0f) || !std::isfinite(o.sample_rate))
        throw std::invalid_argument("sample rate must be positive");
    if (o.block == 0) throw std::invalid_argument("block must be at least 1 frame");
    if (!(o.seconds > 0.0) || !std::isfinite(o.seconds))
        throw std::invalid_argument("measuring time must be positive");
    if (o.voices_per_thread == 0) throw std::invalid_argument("voices per thread must be at least 1");
    if (o.threads == 0) o.threads = std::max(1u, std::thread::hardware_concurrency());

    auto instance = std::make_shared<Instance>(plugin);
    BenchResult r;
    r.sample_rate = o.sample_rate;
    r.block = o.block;
    // A fifth of the time for the single voice, the rest split between the
    // one-core and the all-core runs.
    r.one_voice = measure(instance, 1, 1, o.seconds * 0.2, o, r.output_finite);
    r.one_core = measure(instance, 1, o.voices_per_thread, o.seconds * 0.4, o, r.output_finite);
    r.all_cores =
        measure(instance, o.threads, o.voices_per_thread, o.seconds * 0.4, o, r.output_finite);
    r.ns_per_frame = r.one_voice.voice_frames
                         ? r.one_voice.elapsed_s * 1e9 / double(r.one_voice.voice_frames)
                         : 0;
    r.realtime_factor = r.one_voice.realtime_voices;
    return r;
}

}  // namespace torvu::host
