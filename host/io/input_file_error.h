// The error of an input file (audio or MIDI) that cannot be read.
#pragma once

#include <stdexcept>

namespace torvu::host {

// An input file that cannot be read; the message says which and why.
//   Thread     any; a value like std::runtime_error.
//   Ownership  holds its own copy of the message.
class InputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace torvu::host
