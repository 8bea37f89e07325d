// A MIDI file turned into what a render plays.
#pragma once

#include "midi_file.h"

#include <render/score.h>

#include <string>

namespace torvu::host {

// A MIDI file as a score at `sample_rate`: notes (a note-on with velocity
// 0 is a note-off; an unmatched note-off is ignored; a note still held at
// the end ends at the end of the file), pitch bends scaled to
// +-`bend_semitones`, and control changes, read by read_midi_file (see
// midi_file.h for what it accepts); Score::end is the end of the longest
// track. Throws InputFileError.
//   Thread     any thread, alongside any other call: no shared state.
//   Real-time  no: reads the file and allocates the score.
//   Ownership  keeps nothing; the file is closed on return.
//   Units      `sample_rate` in Hz (finite, positive); frames are rounded
//              to the nearest; `bend_semitones` is the bend at full range.
Score read_midi(const std::string &path, float sample_rate, float bend_semitones = 2.0f);
// The same for a MIDI file already read (parse_midi_file), for a caller
// that read its bytes itself. Throws nothing of its own.
Score midi_score(const MidiFile &file, float sample_rate, float bend_semitones = 2.0f);

}  // namespace torvu::host
