// What a crash says: the signal or exception, the slot of the plugin that
// was running, and what it was called for (the block being rendered, its
// sample rate and setting, or the note being started).
//
// The checks note this as they go, cheaply, into prepared per-thread state:
// a plain pointer store for the slot just before each call into the plugin
// (call_slot below), a short text when a block or a note starts. The
// handler installed in a child writes the crashing thread's state to the
// child's standard output as one protocol line and ends the process with
// the same signal or exception code, which the parent then names; in one
// process it says the same on standard error, with the check that fails.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace torvu::host::validate {

// The check that is running (a static string: the check table's name). It
// also forgets the last call's context.
void note_check(const char *name);
// The calling thread is doing something that is no block or note: `what`,
// a short noun phrase, or null for nothing.
void note_context(const char *what);
// The calling thread is about to render a block of `frames` frames at
// `rate` Hz with `setting` (a description).
void note_block(uint32_t frames, float rate, const std::string &setting);
// The calling thread is about to start a note at `rate` Hz with `setting`.
void note_start(float rate, const std::string &setting);
// The slot the calling thread is about to call (a static string), or null
// once the call has returned.
// Real-time: yes: one store of a thread-local pointer.
void note_slot(const char *slot);

// Calls `fn` with `args`, noting `slot` for the time of the call.
// Real-time: adds two stores to the call.
template <class Fn, class... Args>
decltype(auto) call_slot(const char *slot, Fn fn, Args &&...args) {
    struct Noted {
        explicit Noted(const char *s) { note_slot(s); }
        ~Noted() { note_slot(nullptr); }
    } noted(slot);
    return fn(std::forward<Args>(args)...);
}

// Installs the handlers (fatal signals and SIGTERM on POSIX, unhandled
// exceptions on Windows). For a child (`protocol`) they write
// "@zq crash <where>" and, for a fault on a guard page,
// "@zq overrun <where>" to standard output; otherwise lines for a person
// on standard error: "zqhost: FAIL <check>: the plugin crashed (<signal>)
// <where>". <where> is "in <slot>, <context>", or the parts of it known.
void install_crash_reporting(bool protocol);

// The name of a signal ("SIGSEGV, segmentation fault") or of a Windows
// exception code ("EXCEPTION_ACCESS_VIOLATION").
std::string signal_name(int sig);
std::string exception_name(uint32_t code);

}  // namespace torvu::host::validate

// Calls slot `slot` of the descriptor `d` (a pointer) with the arguments
// given, noting the slot's name for a crash report.
#define ZQ_CALL(d, slot, ...) ::torvu::host::validate::call_slot(#slot, (d)->slot, __VA_ARGS__)
