/*
 * Keeps one process-wide, non-owning pointer to the program's CallWatch and brackets each
 * WatchScope with its begin and end. While the pointer is null a scope does nothing; a watch that
 * is set must outlive the scopes using it.
 */
#include "alloc_watch.h"

#include <atomic>

namespace torvu::host {

namespace {
std::atomic<const CallWatch *> g_watch{nullptr};
}

void set_call_watch(const CallWatch *watch) { g_watch.store(watch); }

namespace validate {

const CallWatch *call_watch() { return g_watch.load(); }

WatchScope::WatchScope() {
    if (const CallWatch *w = call_watch()) w->begin();
}
WatchScope::~WatchScope() {
    if (const CallWatch *w = call_watch()) w->end();
}

}  // namespace validate
}  // namespace torvu::host
