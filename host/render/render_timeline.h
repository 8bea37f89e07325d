// The offline side of a render: turns a score, parameter automation and
// controller maps into blocks, and into the pool's calls at the frames
// where they happen.
//
//   * Every event (note start or end, pitch bend, mapped control change,
//     automation breakpoint) is placed on a frame. Blocks never cross an
//     event: a block runs from the current frame for the pool's
//     `max_block` frames or up to the next event frame, whichever is
//     first; the block after an event starts at the event.
//   * At a frame, controllers are applied first, then bends, note ends and
//     note starts (so a key struck again on the frame its last note ends
//     gets a new voice).
//   * Automated parameters are written with their value for frame 0 before
//     anything else, then before each block with their value for the *end*
//     of the block, because the plugins ramp linearly towards a new value
//     over the block that follows the write; a value equal to the last one
//     written is not written again.
#pragma once

#include "score.h"
#include <voices/voice_pool.h>

#include <cstdint>
#include <vector>

namespace torvu::host {

// Thread: one timeline drives one pool, from the thread that renders it;
// no call may overlap another. Real-time: the constructor allocates; the
// calls after it allocate nothing and take no lock (beyond what the pool's
// calls do, see voice_pool.h).
class RenderTimeline {
public:
    // A timeline for `score` at the rate and largest block of `pool`, whose
    // settings the pool has checked. Notes start at frame 0 or later and
    // last at least one frame. Automation times are in seconds; controller
    // maps and automations name parameters by index. The timeline keeps no
    // reference to `score` or `pool`.
    RenderTimeline(const Score &score, const VoicePool &pool, std::vector<Automation> automations,
                   std::vector<ControlMap> control_maps);

    // The frame of the last note end (0 without notes).
    int64_t last_note_end() const { return last_end_; }
    // Where the next block starts.
    int64_t frame() const { return frame_; }
    // Whether notes have yet to start or end.
    bool notes_pending() const { return next_start_ < notes_.size() || next_end_ < by_end_.size(); }

    // Applies to `pool` what happens at frame() (once: later calls at the
    // same frame do nothing).
    void apply_events(VoicePool &pool);
    // Applies the events at frame() if that was not done yet, writes the automation for
    // the block and returns its length in frames: at least 1, at most the
    // pool's max_block, up to the next event and never past `limit`
    // (> frame()). The caller renders that many frames with the pool before
    // asking for the next block.
    uint32_t next_block(VoicePool &pool, int64_t limit);

private:
    std::vector<Score::Note> notes_;       // by start
    std::vector<size_t> by_end_;           // note indices by end
    std::vector<VoicePool::NoteId> ids_;   // the pool's id of each started note
    std::vector<Score::Bend> bends_;
    std::vector<Score::Control> controls_;
    std::vector<Automation> automations_;
    std::vector<ControlMap> control_maps_;
    std::vector<int64_t> auto_frames_;     // where automation changes slope
    std::vector<float> last_auto_;
    float rate_;
    uint32_t max_block_;
    int64_t last_end_ = 0, frame_ = 0;
    size_t next_start_ = 0, next_end_ = 0, next_bend_ = 0, next_ctl_ = 0, next_auto_ = 0;
    bool started_ = false;
};

}  // namespace torvu::host
