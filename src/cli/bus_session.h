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
#include <string_view>
#include <thread>

#include "cli/cli.h"
#include "cli/output.h"
#include "device/hid_bus.h"
#include "session/session.h"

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

// The stop signals, Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), a closed terminal or dropped session
// (SIGHUP) and SIGTERM, received by a thread of its own instead of killing the program, and posted
// to `wakeups`. Construct it before any other thread starts: the signals are blocked in this thread
// and so in every thread started after. On Windows: Ctrl-C and Ctrl-Break, both taken for SIGINT,
// through the console's control handler (one Interrupts at a time).
class Interrupts {
  public:
    explicit Interrupts(Wakeups& wakeups);
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Consumes the pending stop signals: the number of the last one, 0 when there was none.
    int Take();
    // The last stop signal that Take or a wait consumed (0: none yet).
    int Last() const { return last_; }
    // Records `signal` and wakes the waiting thread (called on the thread that received it).
    void Receive(int signal);

  private:
    Wakeups& wakeups_;
    std::atomic<int> pressed_{0};
    std::atomic<int> received_{0};  // the number of the last signal received
    int last_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "Ctrl-C", "SIGHUP", "SIGTERM" or "SIGQUIT".
const char* SignalName(int signal);

// The session of the global options (simulated chips running in real time, or the real HID
// interfaces; traced with `--trace`) and its hot-plug events.
class BusSession {
  public:
    // Nothing, with a message in `error` and the exit status in `status`, when the bus, the
    // trace file or (for a command that `upgrades`) the updater image cannot be had.
    // Trace lines that cannot be written are told through `output` (once) and mark the
    // output lost; the run goes on.
    static std::unique_ptr<BusSession> Open(const GlobalOptions& options, Output& output,
                                            std::string& error, ErrorCode& code,
                                            bool upgrades = false);
    // Tells what a replay left unplayed (Session::ReplayUnfinished), and marks the output's
    // replay failed, as a divergence does (Output::ReplayFailed).
    ~BusSession();

    HidBus& Bus() { return session_->Bus(); }
    kestrun::Session& Shared() { return *session_; }
    // The hot-plug events, from the session's opening on (nothing when the bus cannot watch).
    // Each batch is posted to `wakeups` as kHotplug.
    HidSubscription* Subscribe(Wakeups& wakeups);
    HidSubscription* Hotplug() { return hotplug_.get(); }

  private:
    BusSession() = default;
    std::unique_ptr<kestrun::Session> session_;
    std::unique_ptr<HidSubscription> hotplug_;
    Output* output_ = nullptr;
};

// The session's options of the global options.
SessionOptions SessionOptionsOf(const GlobalOptions& options);
// The exit status and error code of a session that could not be opened.
ErrorCode ErrorCodeOf(const Session::Error& error);

// What the program says when a survey found no supported chip.
inline constexpr std::string_view kNoChipFound = "no supported chip found";

// What to tell a person when a survey found no supported chip: the bus's hint on HID
// interfaces it could not open for lack of access rights (HidBus::AccessHint), when there is
// one and it is not `shown`, which then holds it, so that the same hint is given only once.
std::string FreshAccessHint(HidBus& bus, std::string& shown);

// Tells that the bus has no supported chip, with the bus's access hint when it has one (the
// "no_chip" error); returns the exit status.
int NoChipFound(Output& output, HidBus& bus);

// What ended a wait.
struct Wake {
    int interrupt = 0;     // the stop signal received, 0 for none
    bool hotplug = false;  // hot-plug events are waiting (or, without a watch, time to look)
    bool done = false;     // the run has finished
    bool timeout = false;
};

// Waits until Ctrl-C, a hot-plug event, the end of a run or `deadline` (when given). Without a
// hot-plug watch (`watching` false) the bus is looked at every half second.
Wake WaitFor(Wakeups& wakeups, Interrupts& interrupts, bool watching,
             std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kestrun::cli
