// SPDX-License-Identifier: Apache-2.0
#include "device/clock.h"

#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace kestrun {

void SystemClock::SleepFor(duration d) {
    if (d > duration::zero()) {
        std::this_thread::sleep_for(d);
    }
}

void SystemClock::SleepUntil(time_point t) {
#ifdef __linux__
    // The default slack (50 µs) lets the kernel end a sleep that much late; 1 ns is the
    // least it takes (0 would restore the default). Set once per thread, best effort.
    thread_local const bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    static_cast<void>(slack_set);
#endif
    if (t > Now()) {
        std::this_thread::sleep_until(t);
    }
}

SystemClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace kestrun
