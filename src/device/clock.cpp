// SPDX-License-Identifier: Apache-2.0
#include "device/clock.h"

#include <thread>

namespace kestrun {

void SystemClock::SleepFor(duration d) {
    if (d > duration::zero()) {
        std::this_thread::sleep_for(d);
    }
}

SystemClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace kestrun
