// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <mutex>

#include "device/clock.h"

namespace kestrun {

// The pace of one simulated chip's exchanges: an exchange that starts at t ends at
// max(t, end of the chip's previous exchange) + latency. Each chip has its own, so chips
// driven in parallel each wait only for their own exchanges.
//
// A sleep ends somewhat after the time asked for (timer slack, wake-up, a loaded machine).
// That overshoot is the simulator's, not the host's: the next exchange is taken to start that
// much earlier, so a late wake-up is made up by the following exchanges and N back-to-back
// exchanges take N x latency on average however late single sleeps end.
class ExchangePacer {
  public:
    // Takes the chip for one exchange that starts at `start`; returns when it ends.
    Clock::time_point Begin(Clock::time_point start, std::chrono::microseconds latency);
    // Sleeps on `clock` until `end` (from Begin) and notes how late the sleep ended.
    void Finish(Clock& clock, Clock::time_point end);

  private:
    std::mutex mutex_;
    Clock::time_point free_at_{};  // end of the chip's latest exchange
    Clock::duration overshoot_{};  // how late the latest sleep ended
};

}  // namespace kestrun
