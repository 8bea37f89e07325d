/*
 * Cuts a render into blocks that start and end on event frames, and makes the pool's calls that
 * belong to each of those frames. The constructor copies and sorts the score's lists; after that
 * one cursor per list moves forward only, so each event is applied once and a timeline plays
 * through a single time. The caller loops: next_block applies what is due at the current frame,
 * chooses the length and moves the frame on, and the caller renders that many frames before asking
 * again.
 */
#include "render_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvu::host {

RenderTimeline::RenderTimeline(const Score &score, const VoicePool &pool, std::vector<Automation> automations,
                               std::vector<ControlMap> control_maps)
    : automations_(std::move(automations)), control_maps_(std::move(control_maps)),
      rate_(pool.settings().sample_rate), max_block_(pool.settings().max_block) {
    // Notes in start order; a note needs at least one frame.
    notes_ = score.notes;
    // A note from -5 to -2 becomes 0 to 1, so every end lies after its own start.
    for (auto &n : notes_) {
        n.start = std::max<int64_t>(n.start, 0);
        n.end = std::max(n.end, n.start + 1);
        last_end_ = std::max(last_end_, n.end);
    }
    std::stable_sort(notes_.begin(), notes_.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    // Notes are sorted by start, so ends need an order of their own; indices keep each end tied to
    // its entry in ids_.
    by_end_.resize(notes_.size());
    for (size_t i = 0; i < by_end_.size(); ++i) by_end_[i] = i;
    std::stable_sort(by_end_.begin(), by_end_.end(),
                     [&](size_t a, size_t b) { return notes_[a].end < notes_[b].end; });
    ids_.assign(notes_.size(), 0);
    bends_ = score.bends;
    std::stable_sort(bends_.begin(), bends_.end(), [](const auto &a, const auto &b) { return a.frame < b.frame; });
    controls_ = score.controls;
    std::stable_sort(controls_.begin(), controls_.end(),
                     [](const auto &a, const auto &b) { return a.frame < b.frame; });
    for (const auto &a : automations_)
        for (const auto &p : a.points)
            auto_frames_.push_back(static_cast<int64_t>(std::llround(p.first * double(rate_))));
    std::sort(auto_frames_.begin(), auto_frames_.end());
    last_auto_.assign(automations_.size(), std::numeric_limits<float>::quiet_NaN());
}

void RenderTimeline::apply_events(VoicePool &pool) {
    if (!started_) {
        // Automated parameters start at their value for frame 0, so that a
        // note starting there begins from it (each later block leaves them
        // at the value for the frame where the next block starts).
        for (size_t a = 0; a < automations_.size(); ++a) {
            const float v = automations_[a].value_at(0.0);
            pool.set_param(automations_[a].param, v);
            last_auto_[a] = v;
        }
        started_ = true;
    }
    const int64_t frame = frame_;
    for (; next_ctl_ < controls_.size() && controls_[next_ctl_].frame <= frame; ++next_ctl_) {
        const auto &c = controls_[next_ctl_];
        // The control's channel is not looked at, and each map with its number is written: value
        // 64 from low 0 to high 1 gives about 0.504.
        for (const auto &m : control_maps_) {
            if (m.number != c.number) continue;
            pool.set_param(m.param, m.low + (m.high - m.low) * (float(c.value) / 127.0f));
        }
    }
    for (; next_bend_ < bends_.size() && bends_[next_bend_].frame <= frame; ++next_bend_)
        pool.set_bend(bends_[next_bend_].channel, bends_[next_bend_].semitones);
    // Blocks stop at every start and every end, and an end is at least a frame later, so ids_ was
    // filled by an earlier call.
    for (; next_end_ < by_end_.size() && notes_[by_end_[next_end_]].end <= frame; ++next_end_)
        pool.note_off(ids_[by_end_[next_end_]]);
    for (; next_start_ < notes_.size() && notes_[next_start_].start <= frame; ++next_start_) {
        const auto &n = notes_[next_start_];
        ids_[next_start_] = pool.note_on(n.key, n.velocity, n.channel);
    }
}

uint32_t RenderTimeline::next_block(VoicePool &pool, int64_t limit) {
    apply_events(pool);
    const int64_t frame = frame_;

    // The block runs up to the next event or `max_block` frames.
    int64_t stop = std::min<int64_t>(limit, frame + max_block_);
    if (next_ctl_ < controls_.size()) stop = std::min(stop, controls_[next_ctl_].frame);
    if (next_bend_ < bends_.size()) stop = std::min(stop, bends_[next_bend_].frame);
    if (next_end_ < by_end_.size()) stop = std::min(stop, notes_[by_end_[next_end_]].end);
    if (next_start_ < notes_.size()) stop = std::min(stop, notes_[next_start_].start);
    while (next_auto_ < auto_frames_.size() && auto_frames_[next_auto_] <= frame) ++next_auto_;
    if (next_auto_ < auto_frames_.size()) stop = std::min(stop, auto_frames_[next_auto_]);
    // Whatever is still pending lies after `frame` here, so only `limit` could hold `stop` back;
    // the length stays at least 1 even then.
    stop = std::max(stop, frame + 1);

    // Automation lands on its value at the end of the block.
    for (size_t a = 0; a < automations_.size(); ++a) {
        const float v = automations_[a].value_at(double(stop) / rate_);
        if (!(v == last_auto_[a])) {
            pool.set_param(automations_[a].param, v);
            last_auto_[a] = v;
        }
    }
    // frame_ is already the end of the block while the caller still has to render it.
    frame_ = stop;
    return static_cast<uint32_t>(stop - frame);
}

}  // namespace torvu::host
