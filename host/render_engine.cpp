/*
 * Renders a whole score into one stereo buffer in memory, on the calling thread. The settings are
 * checked first, then the score's lists are copied and sorted so that one cursor per list can
 * follow the frame counter. Each turn of the loop applies the events due at the current frame,
 * picks a block that ends no later than the next event, writes the automation for that block's end
 * and mixes every sounding voice into the buffer. Voices sit in reusable records that go from idle
 * to held to fading and back, all built on one plugin instance.
 */
#include "render_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace torvu::host {

// Between (1 s, 10) and (2 s, 20), a time of 1.25 s gives u = 0.25 and the value 12.5. Where two
// inner points share a time, the later one counts at that time, so the value jumps there.
float Automation::value_at(double seconds) const {
    if (points.empty()) return 0.0f;
    if (seconds <= points.front().first) return points.front().second;
    if (seconds >= points.back().first) return points.back().second;
    auto it = std::upper_bound(points.begin(), points.end(), seconds,
                               [](double t, const auto &p) { return t < p.first; });
    const auto &b = *it;
    const auto &a = *(it - 1);
    // In sorted points b lies after `seconds` and a does not, so this keeps the division from a
    // zero or negative span only when points are out of order.
    if (b.first <= a.first) return b.second;
    const double u = (seconds - a.first) / (b.first - a.first);
    return static_cast<float>(a.second + (double(b.second) - a.second) * u);
}

namespace {

// 5 ms at 48000 Hz is 240 frames. Zero, negative and NaN times all give 0, because the test is
// written to fail for NaN.
int64_t frames_for_ms(double ms, float rate) {
    if (!(ms > 0.0)) return 0;
    return static_cast<int64_t>(std::llround(ms * 0.001 * rate));
}

// One voice record and what it is doing. Only held notes end or are
// stolen, so a fade always starts from full gain.
struct Slot {
    // A held record turns to fading on release or steal, or straight to idle when the fade has no
    // frames. An idle record keeps its voice for the next note.
    enum State { idle, held, fading };
    std::unique_ptr<Voice> voice;
    State state = idle;
    size_t note = 0;         // index into the sorted notes
    uint64_t started = 0;    // start order, for stealing the oldest
    float velocity_gain = 1.0f;
    int64_t fade_pos = 0, fade_len = 0;  // while fading: frames done, frames in all
    // The fade gain for the frame `p` frames into the fade.
    float fade_gain(int64_t p) const { return p >= fade_len ? 0.0f : 1.0f - float(p) / float(fade_len); }
};

}  // namespace

// Returns interleaved stereo, two floats per frame. `length` is a minimum: the result grows to
// hold the last note's release. `stats_out` is written only on a normal return, so an exception
// leaves it as it was.
std::vector<float> render(std::shared_ptr<Plugin> plugin, const Score &score_in,
                          const RenderSettings &s, int64_t length, RenderStats *stats_out,
                          const std::function<void(const TraceCall &)> &trace) {
    if (s.block == 0) throw std::invalid_argument("block size must be at least 1 frame");
    if (s.voices == 0) throw std::invalid_argument("the voice count must be at least 1");
    // The negated comparison turns NaN away along with zero and negative rates; isfinite turns
    // away infinity.
    if (!(s.sample_rate > 0.0f) || !std::isfinite(s.sample_rate))
        throw std::invalid_argument("the sample rate must be positive");
    const uint32_t np = plugin->num_params(), nm = plugin->num_mods();
    // Every index is checked before the instance is made, so the loops below can pass them on
    // unchecked.
    for (const auto &p : s.params)
        if (p.first >= np) throw std::invalid_argument("parameter index out of range");
    for (const auto &m : s.mods)
        if (m.first >= nm) throw std::invalid_argument("modulation index out of range");
    for (const auto &a : s.automations)
        if (a.param >= np) throw std::invalid_argument("automated parameter index out of range");
    for (const auto &c : s.control_maps)
        if (c.param >= np) throw std::invalid_argument("controller target index out of range");

    // Parameter writes go to the shared instance, so their calls carry 0 where the others carry
    // the record's index.
    const auto emit = [&](TraceCall::Kind k, int64_t f, uint32_t v, uint32_t i, float x) {
        if (trace) trace(TraceCall{k, f, v, i, x});
    };

    // Notes in start order; a note needs at least one frame.
    std::vector<Score::Note> notes = score_in.notes;
    for (auto &n : notes) {
        n.start = std::max<int64_t>(n.start, 0);
        n.end = std::max(n.end, n.start + 1);
    }
    std::stable_sort(notes.begin(), notes.end(),
                     [](const auto &a, const auto &b) { return a.start < b.start; });
    // The ends are walked in their own order; indices are kept because a record knows its note by
    // its place in `notes`.
    std::vector<size_t> by_end(notes.size());
    for (size_t i = 0; i < by_end.size(); ++i) by_end[i] = i;
    std::stable_sort(by_end.begin(), by_end.end(),
                     [&](size_t a, size_t b) { return notes[a].end < notes[b].end; });
    std::vector<Score::Bend> bends = score_in.bends;
    std::stable_sort(bends.begin(), bends.end(),
                     [](const auto &a, const auto &b) { return a.frame < b.frame; });
    std::vector<Score::Control> controls = score_in.controls;
    std::stable_sort(controls.begin(), controls.end(),
                     [](const auto &a, const auto &b) { return a.frame < b.frame; });

    const int64_t release_frames = frames_for_ms(s.release_ms, s.sample_rate);
    // At least one frame, unlike the release: a stolen record is then always fading, never idle,
    // when the new note looks for a record.
    const int64_t steal_frames = std::max<int64_t>(frames_for_ms(s.steal_ms, s.sample_rate), 1);
    int64_t total = std::max<int64_t>(length, 0);
    // A last note ending at 48000 with a release of 240 frames makes the render at least 48240
    // frames long.
    for (const auto &n : notes) total = std::max(total, n.end + release_frames);

    // Frames at which automation changes slope, so blocks end on them.
    std::vector<int64_t> auto_frames;
    for (const auto &a : s.automations)
        for (const auto &p : a.points)
            auto_frames.push_back(static_cast<int64_t>(std::llround(p.first * s.sample_rate)));
    std::sort(auto_frames.begin(), auto_frames.end());

    // Each voice below is built on this instance, so a parameter is written once, not per voice.
    // Fixed parameters go in before the automation, which therefore wins at frame 0 where both
    // name the same one.
    auto instance = std::make_shared<Instance>(plugin);
    for (const auto &p : s.params) {
        instance->set_param(p.first, p.second);
        emit(TraceCall::set_param, 0, 0, p.first, p.second);
    }
    // Last value written per automated parameter, to skip repeats.
    std::vector<float> last_auto(s.automations.size(), std::numeric_limits<float>::quiet_NaN());
    // Automated parameters start at their value for frame 0, so that a note
    // starting there begins from it (each later block leaves them at the
    // value for the frame where the next block starts).
    for (size_t a = 0; a < s.automations.size(); ++a) {
        const float v = s.automations[a].value_at(0.0);
        instance->set_param(s.automations[a].param, v);
        emit(TraceCall::set_param, 0, 0, s.automations[a].param, v);
        last_auto[a] = v;
    }

    std::vector<Slot> slots;
    float bend[16] = {};
    uint64_t start_counter = 0;
    RenderStats stats;

    // Ends the held note on record `idx`: a fade over `len` frames, or none.
    const auto start_fade = [&](uint32_t idx, int64_t len, int64_t frame, bool steal) {
        Slot &sl = slots[idx];
        emit(steal ? TraceCall::steal : TraceCall::release, frame, idx, notes[sl.note].key,
             static_cast<float>(len));
        // Without a fade the note stops at full gain on this very frame and its record can be
        // taken by a note starting here.
        if (len <= 0) {
            sl.state = Slot::idle;
            emit(TraceCall::free_voice, frame, idx, 0, 0.0f);
            return;
        }
        sl.state = Slot::fading;
        sl.fade_pos = 0;
        sl.fade_len = len;
    };

    // Zeroed because stretches where no voice sounds are never written.
    std::vector<float> out(static_cast<size_t>(total) * 2, 0.0f);
    std::vector<float> buf(size_t(s.block) * 2), in_block(s.block);
    size_t next_start = 0, next_end = 0, next_bend = 0, next_ctl = 0, next_auto = 0;
    int64_t frame = 0;
    // Progress is told about once per percent: 48240 frames give a step of 482. Under 200 frames
    // the step is 1, so every block reports.
    const int64_t progress_every = std::max<int64_t>(total / 100, 1);
    int64_t next_progress = 0;

    while (frame < total) {
        // Events at this frame: controllers, bends, note ends, then note starts
        // (so a key struck again on the frame its last note ends gets a new voice).
        for (; next_ctl < controls.size() && controls[next_ctl].frame <= frame; ++next_ctl) {
            const auto &c = controls[next_ctl];
            for (const auto &m : s.control_maps) {
                if (m.number != c.number) continue;
                const float v = m.low + (m.high - m.low) * (float(c.value) / 127.0f);
                instance->set_param(m.param, v);
                emit(TraceCall::set_param, frame, 0, m.param, v);
            }
        }
        for (; next_bend < bends.size() && bends[next_bend].frame <= frame; ++next_bend)
            bend[bends[next_bend].channel & 15] = bends[next_bend].semitones;
        // Each note was started on an earlier frame, so finding no held record for it means it was
        // stolen, and its end has nothing left to do.
        for (; next_end < by_end.size() && notes[by_end[next_end]].end <= frame; ++next_end) {
            const size_t ni = by_end[next_end];
            for (uint32_t k = 0; k < slots.size(); ++k)
                if (slots[k].state == Slot::held && slots[k].note == ni)
                    start_fade(k, release_frames, frame, false);
        }
        for (; next_start < notes.size() && notes[next_start].start <= frame; ++next_start) {
            const auto &n = notes[next_start];
            uint32_t held = 0, oldest = 0;
            // One pass counts the held records and finds the one started first; the first held
            // record met becomes the candidate whatever its start order.
            for (uint32_t k = 0; k < slots.size(); ++k)
                if (slots[k].state == Slot::held && (held++ == 0 || slots[k].started < slots[oldest].started))
                    oldest = k;
            // This keeps the held records at or below `voices`. Fading ones do not count, so more
            // voices than that can sound at once.
            if (held >= s.voices) {
                start_fade(oldest, steal_frames, frame, true);
                ++stats.stolen;
            }
            // The lowest idle record is reused; a new one is added only when none is idle, so the
            // list grows to the most ever needed together.
            uint32_t k = 0;
            while (k < slots.size() && slots[k].state != Slot::idle) ++k;
            if (k == slots.size() && slots.size() >= size_t(s.voices) + max_fading_voices) {
                // Every record is taken: the fade nearest its end is cut short.
                k = 0;
                int64_t least = std::numeric_limits<int64_t>::max();
                // The steal above leaves fewer than `voices` records held, so with the list full
                // at least one is fading and the search finds it.
                for (uint32_t j = 0; j < slots.size(); ++j) {
                    const int64_t left = slots[j].fade_len - slots[j].fade_pos;
                    if (slots[j].state == Slot::fading && left < least) {
                        least = left;
                        k = j;
                    }
                }
                slots[k].state = Slot::idle;
                emit(TraceCall::free_voice, frame, k, 0, 0.0f);
                ++stats.cut_fades;
            }
            if (k == slots.size()) {
                slots.emplace_back();
                slots.back().voice = std::make_unique<Voice>(instance, s.sample_rate);
            }
            // Taken only now, because emplace_back may move the records and leave an earlier
            // reference dangling.
            Slot &sl = slots[k];
            sl.state = Slot::held;
            sl.note = next_start;
            sl.started = start_counter++;
            // The level of the note in the mix: velocity 64 gives about 0.504, and the clamp keeps
            // it from passing 1.
            sl.velocity_gain = float(std::clamp<int>(n.velocity, 0, 127)) / 127.0f;
            sl.voice->note_on(n.key, float(n.velocity) / 127.0f, 0);
            emit(TraceCall::note_on, frame, k, n.key, float(n.velocity));
            for (const auto &m : s.mods) {
                sl.voice->set_mod(m.first, m.second);
                emit(TraceCall::set_mod, frame, k, m.first, m.second);
            }
            if (s.note_start == NoteStart::jump) {
                // Every ramp onto its target before the note's first block.
                const float pitch = float(n.key) + bend[n.channel & 15];
                // This frame's bends are already applied, so key 60 on a channel bent by 2
                // semitones starts at pitch 62 and does not glide there.
                const float hz = note_to_hz(pitch);
                sl.voice->prepare_block(0, hz, pitch);
                emit(TraceCall::jump, frame, k, 0, hz);
            }
        }

        // The block runs up to the next event or `block` frames.
        int64_t stop = std::min<int64_t>(total, frame + s.block);
        // Everything due by `frame` has been consumed, so each candidate lies after it and the
        // block has at least one frame. From frame 1000 with blocks of 256, a note end at 1100
        // gives 100 frames.
        if (next_ctl < controls.size()) stop = std::min(stop, controls[next_ctl].frame);
        if (next_bend < bends.size()) stop = std::min(stop, bends[next_bend].frame);
        if (next_end < by_end.size()) stop = std::min(stop, notes[by_end[next_end]].end);
        if (next_start < notes.size()) stop = std::min(stop, notes[next_start].start);
        while (next_auto < auto_frames.size() && auto_frames[next_auto] <= frame) ++next_auto;
        if (next_auto < auto_frames.size()) stop = std::min(stop, auto_frames[next_auto]);
        const uint32_t n = static_cast<uint32_t>(stop - frame);

        // Automation lands on its value at the end of the block.
        for (size_t a = 0; a < s.automations.size(); ++a) {
            // For a line from 0 to 1 over one second at 48000 Hz, the block from 0 to 256 writes
            // 256 / 48000, about 0.0053. Flat stretches write nothing.
            const float v = s.automations[a].value_at(double(stop) / s.sample_rate);
            if (!(v == last_auto[a])) {
                instance->set_param(s.automations[a].param, v);
                emit(TraceCall::set_param, frame, 0, s.automations[a].param, v);
                last_auto[a] = v;
            }
        }

        // The input is one channel lined up with frame 0 of the render, and silence once it runs
        // out. Every voice gets the same block.
        for (uint32_t i = 0; i < n; ++i) {
            const int64_t f = frame + i;
            in_block[i] = f < int64_t(s.input.size()) ? s.input[size_t(f)] : 0.0f;
        }

        float *mix = out.data() + size_t(frame) * 2;
        bool first = true;
        uint32_t sounding = 0;
        for (uint32_t k = 0; k < slots.size(); ++k) {
            Slot &sl = slots[k];
            if (sl.state == Slot::idle) continue;
            ++sounding;
            const auto &nt = notes[sl.note];
            // The bend is read again for each block, so a change reaches notes already sounding,
            // fading ones included.
            const float pitch = float(nt.key) + bend[nt.channel & 15];
            const float hz = note_to_hz(pitch);
            sl.voice->prepare_block(n, hz, pitch);
            emit(TraceCall::prepare_block, frame, k, n, hz);
            sl.voice->process(buf.data(), n, in_block.data(), 1);
            emit(TraceCall::process, frame, k, n, 0.0f);
            for (uint32_t i = 0; i < n; ++i) {
                float g = sl.velocity_gain;
                // The fade moves with every frame, not once per block: over 240 frames the gain is
                // 1 at the first, 0.5 at frame 120 and 1/240 at the last.
                if (sl.state == Slot::fading) g *= sl.fade_gain(sl.fade_pos + i);
                const float l = buf[2 * i] * g, r = buf[2 * i + 1] * g;
                if (first) {
                    mix[2 * i] = l;
                    mix[2 * i + 1] = r;
                } else {
                    mix[2 * i] += l;
                    mix[2 * i + 1] += r;
                }
            }
            first = false;
            if (sl.state == Slot::fading) {
                sl.fade_pos += n;
                // Blocks do not stop where a fade ends. A fade of 240 frames in a block of 256
                // leaves 16 frames at zero gain, and the record is freed at the block's end.
                if (sl.fade_pos >= sl.fade_len) {
                    sl.state = Slot::idle;
                    emit(TraceCall::free_voice, stop, k, 0, 0.0f);
                }
            }
        }
        stats.max_voices = std::max(stats.max_voices, sounding);
        ++stats.blocks;
        frame = stop;
        if (s.progress && frame >= next_progress) {
            s.progress(double(frame) / double(total));
            next_progress = frame + progress_every;
        }
    }
    // The closing report comes even for an empty render, and may repeat a 1.0 already given by the
    // last block.
    if (s.progress) s.progress(1.0);
    stats.frames = total;
    if (stats_out) *stats_out = stats;
    return out;
}

}  // namespace torvu::host
