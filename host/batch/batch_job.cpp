/*
 * Turns a planned job into what a renderer needs: a request filled from the batch's settings and
 * the job's own values, and a score. The request has to be built first, because the score of a job
 * without a MIDI file is planned from it, while a MIDI job's score comes from the file's bytes.
 */
#include "batch_job.h"
#include "batch_run.h"

#include <midi/midi_file.h>
#include <midi/midi_score.h>

#include <algorithm>
#include <stdexcept>

namespace torvu::host {

RenderRequest batch_job_request(const BatchJob &job, const BatchSettings &s, const std::string &path,
                                SampleFormat format) {
    RenderRequest q;
    q.midi = job.midi;
    q.bend_range = s.bend_range;
    q.notes = job.notes;
    q.velocity = job.velocity;
    q.seconds = job.seconds;
    q.sample_rate = s.rate;
    q.max_block = s.block;
    q.voices = s.voices;
    q.release_ms = s.release_ms;
    q.note_start = s.note_start;
    q.params = job.params;
    q.mods = job.mods;
    q.tail_seconds = s.tail_seconds;
    q.gain_db = s.gain_db;
    q.normalize_dbfs = job.normalize_dbfs ? job.normalize_dbfs : s.normalize_dbfs;
    q.path = path;
    // job_format may already have replaced the batch's format to suit the container; a name that
    // sample_format_named does not know falls back to `format`.
    q.format = sample_format_named(job_format(job, s)).value_or(format);
    return q;
}

namespace {

Score planned_score(const BatchJob &job, const BatchSettings &s) {
    const std::vector<uint8_t> bytes = read_planned_midi(job, MidiFile::max_file_bytes);
    try {
        return midi_score(parse_midi_file(bytes.data(), bytes.size()), s.rate, s.bend_range);
    } catch (const MidiFormatError &e) {
        throw std::runtime_error("cannot read MIDI file " + job.midi + ": " + e.what());
    }
}

}  // namespace

Score batch_job_score(const BatchJob &job, const BatchSettings &s, const RenderRequest &q) {
    Score score = job.midi.empty() ? plan_score(q) : planned_score(job, s);
    int64_t longest = 0;
    // Every note is looked at, since the last one to start need not be the last to end.
    for (const auto &n : score.notes) longest = std::max(longest, n.end);
    if (longest > batch_max_job_frames)
        throw std::runtime_error("the render would be " + std::to_string(longest) + " frames long; a job "
                                 "renders at most " + std::to_string(batch_max_job_frames));
    if (score.notes.empty()) throw std::runtime_error(job.midi + " has no notes");
    return score;
}

}  // namespace torvu::host
