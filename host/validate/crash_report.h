// What a child process says when it dies: the signal or exception, and what
// it was doing (the block being rendered, its sample rate and setting).
//
// The checks note their activity as they go (cheaply, into a per-thread
// buffer); the handler installed in a child writes the activity of the
// crashing thread to the child's standard output as one protocol line and
// ends the process with the same signal or exception code, which the
// parent then names.
#pragma once

#include <cstdint>
#include <string>

namespace torvu::host::validate {

// The calling thread is about to render a block of `frames` frames at
// `rate` Hz with `setting` (a description).
void note_block(uint32_t frames, float rate, const std::string &setting);
// The calling thread is doing something else (`what`, short, static).
void note_activity(const char *what);

// Installs the handlers (fatal signals and SIGTERM on POSIX, unhandled
// exceptions on Windows). For a child (`protocol`) they write
// "@zq crash <activity>" and, for a fault on a guard page,
// "@zq overrun <where>" to standard output; otherwise one line for a person
// on standard error, "zqhost: the plugin crashed in <activity>".
void install_crash_reporting(bool protocol);

// The name of a signal ("SIGSEGV, segmentation fault") or of a Windows
// exception code ("EXCEPTION_ACCESS_VIOLATION").
std::string signal_name(int sig);
std::string exception_name(uint32_t code);

}  // namespace torvu::host::validate
