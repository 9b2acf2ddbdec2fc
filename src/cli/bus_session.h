// SPDX-License-Identifier: Apache-2.0
// The bus a command works on (simulated or hidraw, traced on request), Ctrl-C as a file
// descriptor, and waiting for whatever comes first: Ctrl-C, hot-plug events, the end of a run
// or a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/output.h"
#include "device/hid_bus.h"
#include "device/trace.h"

namespace kestrun::cli {

// The stop signals, Ctrl-C (SIGINT), a closed terminal or dropped session (SIGHUP) and
// SIGTERM, delivered to a file descriptor instead of killing the program. Construct it before
// any thread starts: the signals are blocked in this thread and so in every thread started
// after.
class Interrupts {
  public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    int Fd() const { return fd_; }
    // Consumes the pending stop signals: the number of the last one, 0 when there was none.
    int Take();
    // The last stop signal that Take or a wait consumed (0: none yet).
    int Last() const { return last_; }

  private:
    int fd_ = -1;
    int last_ = 0;
};

// "Ctrl-C", "SIGHUP" or "SIGTERM".
const char* SignalName(int signal);

// The bus of the global options: simulated chips (`--sim`) running in real time, or the real
// HID interfaces; wrapped in a tracing bus with `--trace`.
class BusSession {
  public:
    // Nothing, with a message in `error` and the exit status in `status`, when the bus or the
    // trace file cannot be had.
    // Trace lines that cannot be written are told through `output` (once) and mark the
    // output lost; the run goes on.
    static std::unique_ptr<BusSession> Open(const GlobalOptions& options, Output& output,
                                            std::string& error, ErrorCode& code);
    ~BusSession();

    HidBus& Bus() { return *bus_; }

  private:
    BusSession() = default;
    std::unique_ptr<HidBus> inner_;
    std::unique_ptr<TraceRecorder> recorder_;
    std::unique_ptr<TracingBus> tracing_;
    HidBus* bus_ = nullptr;
};

// What the program says when a survey found no supported chip.
inline constexpr std::string_view kNoChipFound = "no supported chip found";

// What to tell a person when a survey found no supported chip: the bus's hint on HID
// interfaces it could not open for lack of access rights (HidBus::AccessHint), when there is
// one and it is not `shown`, which then holds it, so that the same hint is given only once.
std::string FreshAccessHint(HidBus& bus, std::string& shown);

// What ended a wait.
struct Wake {
    int interrupt = 0;     // the stop signal received, 0 for none
    bool hotplug = false;  // hot-plug events are waiting (or, without a watch, time to look)
    bool done = false;     // the run's done descriptor is readable
    bool timeout = false;
};

// Waits until Ctrl-C, a hot-plug event, `done_fd` (when >= 0) or `deadline` (when given).
// A bus without a hot-plug watch is looked at every half second.
Wake WaitFor(Interrupts& interrupts, HidBus& bus, int done_fd,
             std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kestrun::cli
