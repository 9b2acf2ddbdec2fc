// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>

namespace kestrun {

// Every pause and every time reading of the device link, the simulated chips and the upgrade
// engine goes through a Clock, so that tests can run minutes of chip time in milliseconds.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    // Monotonic time: never goes back, whatever happens to the wall clock.
    virtual time_point Now() const = 0;
    virtual void SleepFor(duration d) = 0;
    // Sleeps until `t` (returns at once when it has passed).
    virtual void SleepUntil(time_point t) {
        const time_point now = Now();
        if (t > now) {
            SleepFor(t - now);
        }
    }
};

// The real monotonic clock; sleeps block the calling thread.
class SystemClock final : public Clock {
  public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
    void SleepFor(duration d) override;
    // An absolute sleep with the calling thread's timer slack at its minimum where the system
    // has one to set (Linux); elsewhere the system's own timer resolution holds.
    void SleepUntil(time_point t) override;
    static SystemClock& Instance();
};

// A clock that only moves when somebody sleeps on it or advances it. Safe to share between
// threads.
class ManualClock final : public Clock {
  public:
    time_point Now() const override { return time_point(duration(ticks_.load())); }
    void SleepFor(duration d) override { Advance(d); }
    void Advance(duration d) { ticks_.fetch_add(d.count()); }

  private:
    std::atomic<duration::rep> ticks_{std::chrono::hours(1).count()};
};

}  // namespace kestrun
