// What `render` does when the plugin crashes: one message that names the
// plugin, the slot it was running and where in the score, the temporary
// output files removed, and exit status exit_crashed.
//
//   Thread     install and name from the thread that drives the render, before
//              (or between) the plugin's calls; the handler itself runs on
//              whichever thread crashed and reads that thread's PluginCall.
//   Real-time  the handler allocates nothing and calls only write(),
//              unlink(), pause() and _exit() (and raise() for a fault of
//              zqhost's own); on Windows it is the unhandled-exception
//              filter, which ends the process with TerminateProcess.
//   Ownership  the texts are copied into static buffers.
#pragma once

#include <string>

namespace torvu::cli {

// From now on, a SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT (on Windows an
// exception such as EXCEPTION_ACCESS_VIOLATION, or abort()) raised while a
// plugin slot runs (as the voice pool and the render note them) prints
// "zqhost: error: the plugin ... crashed with SIGSEGV (...) in SLOT ..." on
// stderr, removes the temporary output files and ends the process with
// exit_crashed. Outside any plugin call (a fault of zqhost's own) the
// temporary files are removed and the signal ends the process as before.
// Gives the calling thread a signal stack, so that a plugin that overflows
// the stack is reported too (the render's worker threads make their own).
// `rate` turns frames into seconds.
void report_plugin_crashes(const std::string &library, float rate);

// Names the plugin in the message once its descriptor is known.
void name_crashing_plugin(const std::string &library, const std::string &plugin_name);

}  // namespace torvu::cli
