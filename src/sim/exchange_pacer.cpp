// SPDX-License-Identifier: Apache-2.0
#include "sim/exchange_pacer.h"

#include <algorithm>

namespace kestrun {

Clock::time_point ExchangePacer::Begin(Clock::time_point start, std::chrono::microseconds latency) {
    std::lock_guard lock(mutex_);
    const Clock::time_point end = std::max(start - overshoot_, free_at_) + latency;
    overshoot_ = Clock::duration::zero();
    free_at_ = end;
    return end;
}

void ExchangePacer::Finish(Clock& clock, Clock::time_point end) {
    clock.SleepUntil(end);
    const Clock::duration late = clock.Now() - end;
    std::lock_guard lock(mutex_);
    // Only the latest exchange's lateness counts: an earlier one's was made up already.
    if (end == free_at_) {
        overshoot_ = std::max(late, Clock::duration::zero());
    }
}

}  // namespace kestrun
