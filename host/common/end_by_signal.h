// Ending a process by the signal that a handler caught, as it would have
// ended without the handler.
//   Thread     the handler's thread.
//   Real-time  async-signal-safe: sigaction and raise only.
#pragma once

#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace torvu::host {

// Restores the default action of `sig` and raises it again; a signal held
// back by the handler's mask ends the process when the handler returns.
inline void end_by_signal(int sig) noexcept {
#if defined(_WIN32)
    std::signal(sig, SIG_DFL);
    std::raise(sig);
#else
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
#endif
}

#if defined(_WIN32)
// The signal a console control event stands for, as the handlers of this
// host report it: Ctrl-C SIGINT, Ctrl-Break SIGBREAK, a closed console, a
// logoff or a shutdown SIGTERM; 0 for an event it does not know.
inline int console_event_signal(DWORD event) noexcept {
    switch (event) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_BREAK_EVENT: return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return SIGTERM;
    default: return 0;
    }
}
#endif

}  // namespace torvu::host
