// The error of an input file (audio or MIDI) that cannot be read.
#pragma once

#include <stdexcept>

namespace torvu::host {

// An input file that cannot be read; the message says which and why, for
// the user (MidiFormatError adds the byte offset of a format fault).
//   Thread     a plain exception value: no shared state.
//   Real-time  throwing one allocates: only outside the audio thread.
//   Ownership  the message is copied in; what() lives as long as the object.
//   Units      none.
class InputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace torvu::host
