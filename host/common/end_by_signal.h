// Ending a process by the signal that a handler caught, as it would have
// ended without the handler.
//   Thread     the handler's thread.
//   Real-time  async-signal-safe: sigaction and raise only.
#pragma once

#include <csignal>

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

}  // namespace torvu::host
