// SPDX-License-Identifier: Apache-2.0
// The bus a command works on (simulated or hidraw, traced on request), Ctrl-C, and waiting for
// whatever comes first: Ctrl-C, hot-plug events, the end of a run or a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "device/hid_bus.h"
#include "device/trace.h"

namespace kestrun::cli {

class Output;

// Where a command's thread sleeps until something happens. Ctrl-C, the bus's hot-plug
// subscription and the end of a run post here from their own threads.
class Wakeups {
  public:
    enum Source : unsigned { kInterrupt = 1, kHotplug = 2, kDone = 4 };

    // Any thread.
    void Post(unsigned sources);
    // Waits until something is posted or `deadline` (when given) passes; returns what was
    // posted since the last call and forgets it (0: the deadline passed).
    unsigned Wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  private:
    std::mutex mutex_;
    std::condition_variable posted_cv_;
    unsigned posted_ = 0;
};

// Ctrl-C (SIGINT) received by a thread of its own instead of a handler, and posted to
// `wakeups`. Construct it before any other thread starts: the signal is blocked in this thread
// and so in every thread started after.
class Interrupts {
  public:
    explicit Interrupts(Wakeups& wakeups);
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Consumes the pending Ctrl-C presses; true when there was at least one.
    bool Take();

  private:
    Wakeups& wakeups_;
    std::atomic<int> pressed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The bus of the global options: simulated chips (`--sim`) running in real time, or the real
// HID interfaces; wrapped in a tracing bus with `--trace`.
class BusSession {
  public:
    // Nothing, with a message in `error` and the exit status in `status`, when the bus or the
    // trace file cannot be had.
    static std::unique_ptr<BusSession> Open(const GlobalOptions& options, std::string& error,
                                            int& status);
    // The same, with the message as a note on `output`.
    static std::unique_ptr<BusSession> Open(const GlobalOptions& options, Output& output,
                                            int& status);
    ~BusSession();

    HidBus& Bus() { return *bus_; }
    // The hot-plug events, from the session's opening on (nothing when the bus cannot watch).
    // Each batch is posted to `wakeups` as kHotplug.
    HidSubscription* Subscribe(Wakeups& wakeups);
    HidSubscription* Hotplug() { return hotplug_.get(); }

  private:
    BusSession() = default;
    std::unique_ptr<HidBus> inner_;
    std::unique_ptr<TraceRecorder> recorder_;
    std::unique_ptr<TracingBus> tracing_;
    HidBus* bus_ = nullptr;
    std::unique_ptr<HidSubscription> hotplug_;
};

// What to tell a person when a survey found no supported chip: the bus's hint on HID
// interfaces it could not open for lack of access rights (HidBus::AccessHint), when there is
// one and it is not `shown`, which then holds it, so that the same hint is given only once.
std::string FreshAccessHint(HidBus& bus, std::string& shown);

// Notes that the bus has no supported chip, with the bus's access hint when it has one.
void NoteNoChip(Output& output, HidBus& bus);

// What ended a wait.
struct Wake {
    bool interrupt = false;
    bool hotplug = false;  // hot-plug events are waiting (or, without a watch, time to look)
    bool done = false;     // the run has finished
    bool timeout = false;
};

// Waits until Ctrl-C, a hot-plug event, the end of a run or `deadline` (when given). Without a
// hot-plug watch (`watching` false) the bus is looked at every half second.
Wake WaitFor(Wakeups& wakeups, Interrupts& interrupts, bool watching,
             std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kestrun::cli
