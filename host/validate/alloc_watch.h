// Counting the calls a plugin makes that a real-time thread must not make:
// allocation (malloc and its kin, hence new and delete), locks and waits,
// sleeps and file or pipe reads and writes.
//
// On Linux the executable itself defines these functions and forwards
// them to the C library, so a plugin loaded into it calls ours; each
// call is counted while the calling thread has a Watch open. Nothing is
// counted (and available() is false) on Windows and in sanitizer builds,
// whose runtimes define the allocation functions themselves.
#pragma once

#include <string>

namespace torvu::host::validate {

struct AllocWatch {
    static bool available();
    // While a Watch lives, the calling thread's calls are counted.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };
    // The counted calls since the last reset(), as "malloc x3, free x3", or
    // empty.
    static std::string counted();
    static void reset();
};

}  // namespace torvu::host::validate
