// One job of a batch as a render: the request it makes (the batch's
// settings with the job's notes or MIDI file, parameters and modulation
// values) and the score it plays. A batch run renders each job through
// these, and so does a host that keeps the sound in memory (the Python
// module), so that a job sounds the same either way.
//
// Thread: any thread, several at once; they read only their arguments (and
// batch_job_score the job's MIDI file). Real-time: no.
#pragma once

#include <io/audio_io.h>
#include <render/render_plan.h>
#include <render/score.h>
#include "batch_plan.h"

#include <string>

namespace torvu::host {

// The job as one render asks for it, into the file at `path`; `format` is
// the sample format of a job whose container leaves it to the batch.
RenderRequest batch_job_request(const BatchJob &job, const BatchSettings &settings, const std::string &path,
                                SampleFormat format);

// The score the job plays: its notes, or its MIDI file read through one
// descriptor of the file the batch was planned with (read_planned_midi:
// check_midi_inputs must have seen the jobs), never by its name again.
// Throws std::runtime_error for a MIDI file that cannot be read, a score
// without notes or one longer than batch_max_job_frames.
Score batch_job_score(const BatchJob &job, const BatchSettings &settings, const RenderRequest &request);

}  // namespace torvu::host
