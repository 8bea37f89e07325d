// The program's CallWatch (validator.h) as realtime.no_alloc uses it.
#pragma once

#include "validator.h"

namespace torvu::host {

namespace validate {

// While a Scope lives, the calling thread's calls are counted.
class WatchScope {
public:
    WatchScope();
    ~WatchScope();
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;
};
const CallWatch *call_watch();

}  // namespace validate
}  // namespace torvu::host
