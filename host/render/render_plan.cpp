/*
 * Turns a render request into the settings, output and score that a render job takes. plan_render
 * resolves parameter and modulation names to the plugin's indices, and plan_score reads a MIDI
 * file or builds a chord. plan_for_score comes last, because the thread count and the picture's
 * marks depend on the finished score.
 */
#include "render_plan.h"

#include <common/decibels.h>
#include <midi/midi_score.h>
#include <voices/thread_pool.h>

#include <algorithm>
#include <cmath>

namespace torvu::host {

RenderPlan plan_render(const Plugin &plugin, const RenderRequest &q) {
    RenderPlan plan;
    RenderSettings &s = plan.settings;
    s.pool.sample_rate = q.sample_rate;
    s.pool.max_block = q.max_block;
    s.pool.voices = q.voices;
    s.pool.release_ms = q.release_ms;
    // Any text other than "ramp" selects jump, without an error.
    s.pool.note_start = q.note_start == "ramp" ? NoteStart::ramp : NoteStart::jump;
    for (const auto &[name, v] : q.params) s.params.emplace_back(plugin.param_index(name), v);
    for (const auto &[name, v] : q.mods) s.pool.mods.emplace_back(plugin.mod_index(name), v);
    for (const auto &t : q.automations) s.automations.push_back(Automation{plugin.param_index(t.param), t.points});
    for (const auto &c : q.controls)
        s.control_maps.push_back(ControlMap{c.number, plugin.param_index(c.param), c.low, c.high});
    s.tail_seconds = q.tail_seconds;
    if (q.gain_db) s.gain = static_cast<float>(gain_from_db(*q.gain_db));

    RenderOutput &o = plan.output;
    o.path = q.path;
    o.format = q.format;
    o.container = q.container;
    o.png = q.png;
    o.png_width = q.png_width;
    o.png_height = q.png_height;
    o.png_scale = q.png_scale;
    o.title = plugin.name() + "  " + q.path;
    o.normalize_dbfs = q.normalize_dbfs;
    return plan;
}

Score plan_score(const RenderRequest &q) {
    // A MIDI file takes precedence: notes, seconds and velocity are then ignored.
    if (!q.midi.empty()) return read_midi(q.midi, q.sample_rate, q.bend_range);
    Score score;
    // At least one frame, so a note never ends where it starts: 0.5 s at 48000 Hz gives 24000, 0 s
    // gives 1.
    const int64_t end = std::max<int64_t>(1, std::llround(q.seconds * double(q.sample_rate)));
    for (uint8_t key : q.notes) {
        Score::Note n;
        n.start = 0;
        n.end = end;
        n.key = key;
        n.velocity = q.velocity;
        score.notes.push_back(n);
    }
    return score;
}

// Marks are appended, so call this once per plan.
void plan_for_score(RenderPlan &plan, const RenderRequest &q, const Score &score) {
    uint32_t threads = q.threads;
    // 0 asks for an automatic choice: a single note or voice leaves nothing to share between
    // threads.
    if (threads == 0) threads = score.notes.size() <= 1 || q.voices == 1 ? 1u : ThreadPool::hardware_threads();
    // The cap holds for a requested count too, as a voice runs on one thread at a time.
    plan.settings.threads = std::min<uint32_t>(threads, q.voices + max_fading_voices);

    if (q.png.empty()) return;
    // Notes and bends, automation and mapped controllers along the picture's time axis.
    PictureMarks &marks = plan.output.marks;
    const float rate = q.sample_rate;
    for (const auto &n : score.notes)
        marks.notes.push_back({double(n.start) / rate, double(n.end) / rate, n.key, n.channel});
    for (const auto &b : score.bends) marks.bends.push_back({double(b.frame) / rate, b.channel, b.semitones});
    // These points are already in seconds, unlike the score's frames.
    for (const auto &t : q.automations) marks.automations.push_back({t.param, t.points});
    for (const auto &c : q.controls) {
        PictureMarks::Curve curve{c.param + " (cc " + std::to_string(c.number) + ")", {}};
        // Maps 0..127 linearly onto low..high: with 100 to 300, value 64 gives about 200.8. Events
        // count whatever their channel.
        for (const auto &e : score.controls)
            if (e.number == c.number)
                curve.points.emplace_back(double(e.frame) / rate, c.low + (c.high - c.low) * float(e.value) / 127.0f);
        // A controller the score never moves gets no curve.
        if (!curve.points.empty()) marks.automations.push_back(std::move(curve));
    }
}

}  // namespace torvu::host
