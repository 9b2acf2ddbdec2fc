// SPDX-License-Identifier: Apache-2.0
// A station: one USB port of a production line, with everything the upgrade of the chip on it
// needs of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/clock.h"
#include "device/hid_bus.h"
#include "device/port_bus.h"
#include "device/port_lock.h"
#include "device/port_locks.h"
#include "device/survey.h"
#include "image/image_store.h"
#include "upgrade/pretreatment.h"
#include "upgrade/run_driver.h"
#include "upgrade/run_phases.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrade_view.h"
#include "upgrade/upgrader.h"

namespace kestrun::line {

// What a station tells of a run that ended, or of a port it gave up on without a run.
struct RunRecord {
    std::string port;
    std::string path;  // the chip's path at the end (a restart changes it); "" without a run
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string serial;  // the chip's USB serial number; "" when it has none
    bool ran = false;    // an upgrade ran; false: the port had no ready chip or was in use
    bool ok = false;
    // Why it failed, as a stable English name: "upgrade_failed", "image_too_large",
    // "updater_stand_in", "backup_failed", "no_chip", "mode_switch_timeout" or "port_in_use".
    std::string error;
    std::string phase;  // the name of the phase that failed ("program"); "survey" before one
    std::string phase_caption;  // its caption in the language of the texts
    std::string backup;         // the file the installed image was saved to first, if any
    std::string backup_sha256;
    double seconds = 0;
    std::chrono::system_clock::time_point started{};  // when the run started (wall clock)
};

// A warning of a station, in pieces, so that each front end words it in its own language: the
// port is left alone, or a chip's switch into upgrade mode was given up. Line gives the command
// line's words.
struct StationWarning {
    enum class Kind {
        PortInUse,       // another program holds the port's lock: its chip is left alone
        PortLockFailed,  // the port's lock cannot be taken (`reason` says why): left alone too
        SwitchGaveUp,    // the chip did not come back from its switch, or the bus did not settle
    };
    Kind kind = Kind::PortInUse;
    // The USB port; "" for a give-up of a station of the whole bus, which does not know it.
    std::string port;
    std::string reason;  // PortLockFailed: the system's reason
    // SwitchGaveUp: why, as the string table has it (RunDriver::GaveUpText).
    StringId gave_up = StringId::ModeSwitchNotBack;

    // One line in `language`: "port 1-2: in use by another program; left alone.",
    // "port 1-2: The chip did not come back in upgrade mode within 20 s."
    std::string Line(Language language = Language::English) const;
};

// Where a station stands, for a display.
struct StationStatus {
    enum class State { Waiting, Switching, Running, Finished, InUse };
    State state = State::Waiting;
    std::string phase;  // caption of the phase under way
    int percent = 0;
    double seconds = 0;  // of the run under way, or of the last one
    std::optional<RunRecord> last;
};

// One USB port: its own view of the bus (PortBus), shared state, device link, upgrader, upgrade
// view and run driver, driven by a thread of its own. It surveys and switches only the chip on
// its port, follows the chip's restarts by the port, and upgrades a ready chip once per
// attachment. While it surveys or upgrades, it holds the port's lock; a port locked by another
// program is left alone (told once). Stations share nothing but the bus (which must be safe
// from several threads) and the read-only firmware and updater images.
//
// A station without a port drives every chip of the bus, one at a time, as the window's
// automatic upgrade does (`watch`): it starts the single ready chip, and takes the lock of each
// port the first time it would touch a chip on it (PortLocks), until it ends.
class Station {
  public:
    struct Settings {
        int runs = 0;  // runs after which the station ends; 0: no limit
        // End as soon as the port has settled without a ready chip (and after `runs`):
        // `flash --all`. Otherwise the station waits for chips until stopped: `watch`.
        bool once = false;
        bool lock = true;  // take the port's lock
        // The chips a job is for; any other is refused before its first erase.
        std::optional<ChipRequirement> chips;
    };
    struct Hooks {
        // A run ended, or (with `once`) the station gave up without one. Station's thread.
        std::function<void(const RunRecord&)> finished;
        // The station's thread ends (Ended() is true from now on): its last call.
        std::function<void()> ended;
        // A note for people, in English.
        std::function<void(const std::string&)> note;
        // A warning for people: the port is left alone, or a switch into upgrade mode was
        // given up. Without it, its English Line as a note.
        std::function<void(const StationWarning&)> warning;
        // Asked right before a run starts; false: the run does not start (a limit on the
        // runs of all stations together). Station's thread.
        std::function<bool()> may_start;
        // After every survey that ran. Station's thread.
        std::function<void(const SurveyResult&)> surveyed;
        // Called by the run's worker once the chip is open and before anything changes on it
        // (SharedState::BeforeChange): a reason returned refuses the run.
        std::function<std::optional<std::string>(ChipLink&)> before_change;
        // Also told everything the run shows (a terminal's progress bar), when given; it must
        // outlive the station. Its calls come from the run's worker thread.
        UpgradeView* view = nullptr;
    };

    // `port` empty: every chip of `bus`. `image` is shared, not copied; `image` and `updater`
    // must outlive the station.
    Station(HidBus& bus, std::string port, const ImageStore& image, const UpdaterImage& updater,
            Clock& clock, Settings settings, Hooks hooks);
    // Stops the station and waits for its thread (and so for a run under way).
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const std::string& Port() const { return port_; }

    // Starts the station's thread.
    void Start();
    // No new run starts; the station ends at its next wait. A run under way goes on to its end.
    void Stop();
    // True while an upgrade runs on the station.
    bool InRun() const { return in_run_.load(); }
    // True once the station's thread has ended (after `once`, or Stop).
    bool Ended() const { return ended_.load(); }
    StationStatus Status() const;

  private:
    class View;
    void Run();
    // Waits until woken or `deadline`; true when the wait ended without a wake-up. False
    // (and `stop` set) when the station is to end.
    bool Wait(std::optional<Clock::time_point> deadline, HidSubscription* events, bool& stop);
    bool Survey();
    // The run has been started: its record so far.
    void Began();
    // The run's worker has finished: its record, then what happened meanwhile.
    void RunOver(HidSubscription* events);
    bool MayStart();
    void Finish(RunRecord record);
    // Ends a station of `once` without a run.
    void GiveUp(const char* error);
    void Note(const std::string& text);
    void Warn(const StationWarning& warning);
    bool Stopping() const;
    // "port 1-2: " before a note, nothing for a station of the whole bus.
    std::string Prefix() const;

    const std::string port_;
    std::unique_ptr<PortBus> port_bus_;
    HidBus& bus_;  // the port's view, or the whole bus
    Settings settings_;
    Hooks hooks_;
    SharedState state_;
    std::unique_ptr<View> view_;
    std::unique_ptr<PortLocks> port_locks_;  // a station of the whole bus: each port's lock
    Upgrader upgrader_;
    RunDriver driver_;
    PortLock lock_;
    bool told_in_use_ = false;
    std::atomic<bool> in_use_{false};  // the port's lock is another program's
    RunRecord record_;                 // of the run under way

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stop_ = false;
    bool run_over_ = false;  // the run's view has had its last call
    std::optional<RunRecord> last_;
    std::atomic<bool> in_run_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> switching_{false};
    std::thread thread_;
};

}  // namespace kestrun::line
