// SPDX-License-Identifier: Apache-2.0
#include "cli/bus_session.h"

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>
#include <utility>

#include "cli/output.h"
#include "text/strings.h"

namespace kestrun::cli {

// Opens the session a command works on and lets the command's thread sleep until something needs
// it. Signals and hot-plug callbacks meet in one Wakeups: they post bits, which WaitFor collects
// and turns into a Wake. The interrupt bit only says that there may be something to Take; the
// signal's number stays in Interrupts. The Wakeups must outlive the Interrupts and the
// subscription, which refer to it. Bits are ORed in under the lock, so those posted between two
// waits add up: kInterrupt and kDone give 5.
void Wakeups::Post(unsigned sources) {
    {
        std::lock_guard lock(mutex_);
        posted_ |= sources;
    }
    posted_cv_.notify_all();
}

// Bits stay until a wait takes them, so one posted before the call makes it return at once.
// Testing `posted_` also covers wakeups without a post. One caller takes all the bits, so two
// threads waiting here would take them from each other.
unsigned Wakeups::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto any = [this] { return posted_ != 0; };
    if (deadline) {
        posted_cv_.wait_until(lock, *deadline, any);
    } else {
        posted_cv_.wait(lock, any);
    }
    return std::exchange(posted_, 0U);
}

#ifdef _WIN32
namespace {
// The console calls its control handler on a thread it starts for each event; the handler
// reaches the program's Interrupts through this pointer.
std::mutex console_mutex;
// Null while no Interrupts exists. It is used under console_mutex, which the handler holds through
// Receive so that the object cannot go away meanwhile.
Interrupts* console_interrupts = nullptr;

// TRUE tells the system that the event is dealt with, and the program goes on; FALSE hands it to
// the next handler, in the end the default one, which ends the program.
BOOL WINAPI OnConsoleControl(DWORD event) {
    // Ctrl-C and Ctrl-Break are guarded as Ctrl-C is elsewhere. Closing the console, logging
    // off and shutting down end the program whatever a handler does: they are left to the
    // system.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    std::lock_guard lock(console_mutex);
    if (console_interrupts == nullptr) {
        return FALSE;
    }
    console_interrupts->Receive(SIGINT);
    return TRUE;
}
}  // namespace

// The pointer is set before the handler is registered, so the first event already finds it.
Interrupts::Interrupts(Wakeups& wakeups) : wakeups_(wakeups) {
    {
        std::lock_guard lock(console_mutex);
        console_interrupts = this;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// A handler still running at this point either finishes with the object before the lock is taken
// here, or gets the lock later and finds null.
Interrupts::~Interrupts() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard lock(console_mutex);
    console_interrupts = nullptr;
}
#else
namespace {
sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);  // Ctrl-\ would end the program with a core in mid-upgrade
    return set;
}
}  // namespace

Interrupts::Interrupts(Wakeups& wakeups) : wakeups_(wakeups) {
    const sigset_t set = InterruptSignals();
    // sigwait needs its signals blocked, so that they stay pending instead of acting. The new
    // thread inherits the mask, so this must come before it starts.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set] {
        for (;;) {
            int signal_number = 0;
            if (sigwait(&set, &signal_number) != 0) {
                continue;
            }
            // Tested after the wait, so that the signal the destructor sends is not recorded as a
            // real one.
            if (stop_) {
                return;
            }
            Receive(signal_number);
        }
    });
}

Interrupts::~Interrupts() {
    // Set before the signal is sent; otherwise the thread could take it for a real one and wait
    // again, and the join would not return.
    stop_ = true;
    // The thread waits for the signal: send it one, which it now takes for the end.
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
}

#endif

// The order matters: the number is stored before the count rises, and the post comes last, so a
// thread woken by it finds both in place.
void Interrupts::Receive(int signal) {
    received_ = signal;
    ++pressed_;
    wakeups_.Post(Wakeups::kInterrupt);
}

// Signals that arrive between two calls count as one: after SIGINT and then SIGTERM this returns
// SIGTERM, and the next call 0 if no more came. `last_` is a plain int, so Take and Last belong on
// one thread.
int Interrupts::Take() {
    if (pressed_.exchange(0) == 0) {
        return 0;
    }
    last_ = received_.load();
    return last_;
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "Ctrl-C";
#ifndef _WIN32
        case SIGHUP:
            return "SIGHUP";
        case SIGTERM:
            return "SIGTERM";
        case SIGQUIT:
            return "SIGQUIT";
#endif
        default:
            return "a signal";
    }
}

// The settings for printing (json, no_color, quiet) are not passed on. `upgrades` is no global
// option; Open sets it.
SessionOptions SessionOptionsOf(const GlobalOptions& options) {
    SessionOptions session;
    session.sim = options.sim;
    session.trace = options.trace;
    session.recording = options.recording;
    session.updater = options.updater;
    session.job_file = options.job_file;
    session.job = options.job;
    session.records = options.records;
    return session;
}

// The switch has no default, so a compiler can warn of a kind without a case; the return after it
// covers a value outside the enum.
ErrorCode ErrorCodeOf(const Session::Error& error) {
    switch (error.kind) {
        case Session::Error::Kind::FileClash:
            // A trace or a recording is truncated at start: a usage error. Other outputs are
            // appended to.
            return error.option == "--trace" || error.option == "--record"
                       ? ErrorCode::TraceClash
                       : ErrorCode::OutputIsInput;
        case Session::Error::Kind::SimSetting:
            return ErrorCode::SimSetting;
        case Session::Error::Kind::UpdaterFile:
            return ErrorCode::UpdaterFile;
        case Session::Error::Kind::NoBackend:
            return ErrorCode::NoBackend;
        case Session::Error::Kind::TraceOpen:
            return ErrorCode::TraceOpen;
        case Session::Error::Kind::LockPlace:
            return ErrorCode::LockPlace;
        case Session::Error::Kind::JobMismatch:
            return ErrorCode::JobMismatch;
        case Session::Error::Kind::RecordsOpen:
            return ErrorCode::OutputWrite;
    }
    return ErrorCode::Usage;
}

// `error` and `code` are set only on failure. The callbacks keep a reference to `output`, which
// must therefore outlive the returned object.
std::unique_ptr<BusSession> BusSession::Open(const GlobalOptions& options, Output& output,
                                             std::string& error, ErrorCode& code, bool upgrades) {
    SessionOptions session_options = SessionOptionsOf(options);
    session_options.upgrades = upgrades;
    Session::Error failure;
    std::unique_ptr<Session> session = Session::Open(session_options, failure);
    if (!session) {
        code = ErrorCodeOf(failure);
        // These two kinds get the program's name in front here; the other messages are passed on
        // as they are.
        error = failure.kind == Session::Error::Kind::TraceOpen ||
                        failure.kind == Session::Error::Kind::RecordsOpen
                    ? "kestrun-cli: " + failure.message
                    : failure.message;
        return nullptr;
    }
    if (options.trace) {
        // The file name is copied into the callback, so it does not depend on how long `options`
        // lives.
        session->OnTraceWriteError([&output, file = *options.trace](const std::string& reason) {
            output.Lost("kestrun-cli: cannot write the trace file; the run goes on without it.\n" +
                        file + ": " + reason);
        });
    }
    if (options.recording) {
        session->OnRecordingWriteError([&output,
                                        file = *options.recording](const std::string& reason) {
            output.Lost("kestrun-cli: cannot write the recording; the run goes on without it.\n" +
                        file + ": " + reason);
        });
    }
    // The run goes on to its end, its chips gone; the command fails (ReplayStatus).
    session->OnReplayDivergence([&output](const ReplayEnd& end) {
        const std::string message = end.Message();
        output.Error("kestrun-cli: " + message);
        output.ReplayFailed(ErrorCode::ReplayDiffers, message);
    });
    // Told even with -q: records that wait in the spool, or are lost, are news for a line.
    session->OnRecordsNotice(
        [&output](const std::string& text) { output.Error("kestrun-cli: " + text); });
    // Told once, even with -q: it says what the locks do not protect against.
    if (const std::string place = session->Locks().PlaceNote(Language::English); !place.empty()) {
        output.Error(place);
    }
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<BusSession> bus_session(new BusSession);
    bus_session->session_ = std::move(session);
    bus_session->output_ = &output;
    return bus_session;
}

// With the callback cleared first, no divergence reaches the output from here on. The members then
// go in reverse order, so the hot-plug subscription ends before the session whose bus made it.
BusSession::~BusSession() {
    session_->OnReplayDivergence({});
    if (const std::optional<std::string> unfinished = session_->ReplayUnfinished()) {
        output_->Error("kestrun-cli: " + *unfinished);
        output_->ReplayFailed(ErrorCode::ReplayUnfinished, *unfinished);
    }
}

// `shown` starts empty here, so a hint that the bus has is not held back; it goes on a second
// line.
int NoChipFound(Output& output, HidBus& bus) {
    std::string shown;
    const std::string hint = FreshAccessHint(bus, shown);
    return output.Fail(ErrorCode::NoChip,
                       std::string(kNoChipFound) + (hint.empty() ? "" : "\n" + hint));
}

// Once there is a subscription, later calls return it and ignore their `wakeups`. If the bus gave
// none, the next call asks again.
HidSubscription* BusSession::Subscribe(Wakeups& wakeups) {
    if (!hotplug_) {
        hotplug_ = Bus().Subscribe([&wakeups] { wakeups.Post(Wakeups::kHotplug); });
    }
    return hotplug_.get();
}

// Only the hint given last is remembered: for A, A, B this returns A, nothing, B, and A would then
// count as new again.
std::string FreshAccessHint(HidBus& bus, std::string& shown) {
    std::string hint = bus.AccessHint(Language::English);  // the CLI's notes are English
    if (hint.empty() || hint == shown) {
        return {};
    }
    shown = hint;
    return hint;
}

Wake WaitFor(Wakeups& wakeups, Interrupts& interrupts, bool watching,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace std::chrono;
    constexpr auto kLookInterval = milliseconds(500);
    std::optional<steady_clock::time_point> until = deadline;
    if (!watching) {
        // Worked out once, before the loop, so that going round again does not push the look back.
        const auto look_at = steady_clock::now() + kLookInterval;
        // The earlier time wins. Without a watch, a deadline 2 s away gives a wake after 500 ms
        // with `hotplug` set, while one 200 ms away gives a timeout.
        until = until ? std::min(*until, look_at) : look_at;
    }
    for (;;) {
        const unsigned posted = wakeups.Wait(until);
        Wake wake;
        if (posted == 0) {
            // Nothing posted means that a time ran out. With a watch that can only be the
            // deadline; without one it was the look, unless the deadline has passed as well.
            if (!watching && (!deadline || steady_clock::now() < *deadline)) {
                wake.hotplug = true;
            } else {
                wake.timeout = true;
            }
            return wake;
        }
        // Take may return 0 despite the bit, when an earlier Take consumed the signal before its
        // post was collected. The loop then waits on rather than return an empty Wake. Several
        // fields can be set at once, so a caller must check each.
        wake.interrupt = (posted & Wakeups::kInterrupt) != 0 ? interrupts.Take() : 0;
        wake.hotplug = (posted & Wakeups::kHotplug) != 0;
        wake.done = (posted & Wakeups::kDone) != 0;
        if (wake.interrupt || wake.hotplug || wake.done) {
            return wake;
        }
    }
}

}  // namespace kestrun::cli
