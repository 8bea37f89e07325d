#include "render_engine.h"

#include <voices/plugin_call.h>
#include <voices/thread_pool.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace torvu::host {

namespace {

// Frames a batch of queued blocks holds at most: long enough that the
// threads meet seldom, short enough that the voices' buffers stay in the
// caches; fewer when the records' buffers would pass batch_bytes.
constexpr uint32_t batch_frames = 4096;
constexpr size_t batch_bytes = size_t(16) << 20;

}  // namespace

int64_t render_to(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &s, AudioSink &sink,
                  int64_t length, RenderStats *stats_out, const std::function<void(const TraceCall &)> &trace) {
    // The pool checks its own settings (rate, voices, block, fades, mods).
    const uint32_t np = plugin->num_params();
    for (const auto &p : s.params)
        if (p.first >= np) throw std::invalid_argument("parameter index out of range");
    for (const auto &a : s.automations)
        if (a.param >= np) throw std::invalid_argument("automated parameter index out of range");
    for (const auto &c : s.control_maps)
        if (c.param >= np) throw std::invalid_argument("controller target index out of range");

    if (s.tail_seconds && (!std::isfinite(*s.tail_seconds) || *s.tail_seconds < 0))
        throw std::invalid_argument("the tail must be a finite time of 0 s or more");
    if (!std::isfinite(s.gain)) throw std::invalid_argument("the gain must be finite");

    std::shared_ptr<Instance> instance;
    {
        PluginCallScope call("shared_new");
        instance = std::make_shared<Instance>(plugin);
    }
    VoicePool pool(std::move(instance), s.pool);
    const float rate = s.pool.sample_rate;
    const uint32_t max_block = s.pool.max_block;
    RenderTimeline timeline(score, pool, s.automations, s.control_maps);
    if (trace) pool.set_trace(&trace);
    std::unique_ptr<ThreadPool> threads;
    // With threads, the blocks are queued and run a batch at a time: each
    // voice takes its own notes and blocks on one thread, and the threads
    // meet only where a parameter is written (or the batch is full).
    const bool batched = s.threads > 1 && !trace;
    if (s.threads > 1) {
        threads = std::make_unique<ThreadPool>(s.threads);
        pool.set_executor(threads.get());
        if (batched) {
            const size_t fit = batch_bytes / (size_t(pool.capacity()) * 2 * sizeof(float));
            pool.enable_queue(std::max(max_block, uint32_t(std::min<size_t>(batch_frames, fit))));
        }
    }
    for (const auto &p : s.params) pool.set_param(p.first, p.second);

    // The render runs at least to `floor`; past it, while voices sound, up
    // to `ceiling` (a fixed tail sets both).
    const bool has_notes = !score.notes.empty();
    const int64_t last_end = timeline.last_note_end();
    const int64_t quiet_frames = frames_for_ms(tail_quiet_ms, rate);
    int64_t floor = std::max<int64_t>({length, score.end, 0});
    int64_t ceiling = floor;
    if (has_notes) {
        if (s.tail_seconds) {
            floor = std::max(floor, last_end + frames_for_ms(*s.tail_seconds * 1000.0, rate));
            ceiling = floor;
        } else {
            floor = std::max(floor, last_end);
            ceiling = std::max(floor, last_end + frames_for_ms(max_tail_seconds * 1000.0, rate));
        }
    }
    // Frames where the output was last above the quiet level, from the
    // last note's end on.
    int64_t quiet_since = last_end;

    // The blocks rendered or queued and not yet written: `pending` frames
    // from `pending_from` on.
    const uint32_t room = std::max(max_block, pool.queue_frames());
    std::vector<float> buf(size_t(room) * 2), in_block(room);
    uint32_t pending = 0;
    int64_t pending_from = 0;
    // Progress against the render's least length, the tail counted as done.
    const int64_t progress_every = std::max<int64_t>(floor / 100, 1);
    int64_t next_progress = 0;
    // Writes the pending frames, once the pool has rendered them all.
    const auto deliver = [&] {
        if (pending == 0 || pool.queued_frames() > 0) return;
        // The last frame above the quiet level: looked for from the end,
        // so that a sounding block is done with at its last sample.
        for (uint32_t i = 2 * pending; i-- > 0;)
            if (std::fabs(buf[i]) > tail_quiet_level) {
                quiet_since = std::max(quiet_since, pending_from + int64_t(i / 2) + 1);
                break;
            }
        if (s.gain != 1.0f)
            for (uint32_t i = 0; i < 2 * pending; ++i) buf[i] *= s.gain;
        sink.write(buf.data(), pending);
        pending = 0;
        if (s.progress && timeline.frame() >= next_progress) {
            s.progress(std::min(1.0, double(timeline.frame()) / double(std::max<int64_t>(floor, 1))));
            next_progress = timeline.frame() + progress_every;
        }
    };
    for (;;) {
        const int64_t frame = timeline.frame();
        timeline.apply_events(pool);  // a note that ends here no longer sounds
        deliver();                    // when a parameter write ran the queue
        int64_t limit = floor;
        if (frame >= floor) {
            if (frame >= ceiling || pool.sounding() == 0 || frame - quiet_since >= quiet_frames) break;
            limit = std::min(ceiling, frame + pool.frames_until_silent());
        }
        const uint32_t n = timeline.next_block(pool, limit);
        deliver();
        if (pending + n > room) {
            pool.flush();
            deliver();
        }
        if (pending == 0) pending_from = frame;
        float *in = in_block.data() + pending;
        if (s.input_reader) {
            s.input_reader(frame, in, n);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const int64_t f = frame + i;
                in[i] = f < int64_t(s.input.size()) ? s.input[size_t(f)] : 0.0f;
            }
        }
        pool.queue(buf.data() + 2 * size_t(pending), n, in);
        pending += n;
        // Past the least length each block decides whether the tail goes
        // on, so it is written at once.
        if (!batched || timeline.frame() >= floor) pool.flush();
        deliver();
    }
    pool.flush();
    deliver();
    const int64_t total = timeline.frame();
    if (s.progress) s.progress(1.0);
    if (stats_out) {
        stats_out->pool = pool.stats();
        stats_out->frames = total;
    }
    return total;
}

std::vector<float> render(std::shared_ptr<Plugin> plugin, const Score &score, const RenderSettings &settings,
                          int64_t length, RenderStats *stats, const std::function<void(const TraceCall &)> &trace) {
    MemorySink sink;
    render_to(std::move(plugin), score, settings, sink, length, stats, trace);
    return std::move(sink.samples);
}

}  // namespace torvu::host
