// SPDX-License-Identifier: Apache-2.0
// The automatic upgrade's sequencing, written once for every front end: survey the chips,
// follow their switch into upgrade mode until they have settled, start the single ready chip
// not yet upgraded since it was attached, and look again once the run has ended. The window,
// `flash` (its search for chips), `watch` and the stations drive their chips through it; each
// waits in its own way (window timers, a command's wait, a station's thread) and tells the
// driver what happened.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/hid_bus.h"
#include "device/survey.h"
#include "upgrade/auto_upgrade.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun {

class RunDriver {
  public:
    using time_point = Clock::time_point;

    struct Hooks {
        // After every survey that ran, with what it found (the window shows its list).
        std::function<void(const SurveyResult&)> surveyed;
        // A note for people when a chip starts switching into upgrade mode.
        ModeSwitchFollower::Note note;
        // Asked right before an automatic start; false: the chip is not started (a limit on
        // the runs of several drivers together).
        std::function<bool()> may_start;
    };

    // What the driver found to do, outside a run.
    struct Step {
        enum class Kind {
            Settled,    // the chips have settled; nothing was started
            Following,  // a switch into upgrade mode is under way: look again at `deadline`
            GaveUp,     // a chip did not come back from its switch (GaveUpMessage says why)
            Started,    // a run was started on the single ready chip
            Refused,    // the start was refused (`start` says why; the view was told)
        };
        Kind kind = Kind::Settled;
        time_point deadline{};
        // Settled: a survey ran since the last step that settled or started.
        bool fresh = false;
        StartResult start = StartResult::Started;
    };

    // A probe that failed on the way is tried again at a survey this long after, up to
    // kProbeRetries surveys in a row for one interface.
    static constexpr std::chrono::milliseconds kProbeRetryPause{500};
    static constexpr int kProbeRetries = 3;

    // `state` and `upgrader` (whose worker runs on `state`) must outlive the driver. With
    // `confirm_switch`, a chip that took the switch into upgrade mode and answered as a chip in
    // upgrade mode does is ready only once it has stayed for kModeSwitchQuiet: one that
    // keeps answering for a moment before it leaves for its restart is followed like any
    // other switching chip (the command line and the stations; the window starts such a chip
    // at once, as its survey has it).
    RunDriver(SharedState& state, Upgrader& upgrader, Hooks hooks = {},
              bool confirm_switch = false);

    // A device survey with its bookkeeping (does nothing during a run, as the survey does).
    SurveyResult Survey();
    // An arrival or removal. During a run it is kept until Finished; otherwise the switch
    // follower and the automatic-upgrade rule see it. True when it is news for a survey.
    bool Seen(const HidEvent& event);
    // A batch of events, oldest first: surveys once when any of them is news (`always`: in
    // any case). True when it surveyed.
    bool SeenAll(const std::vector<HidEvent>& events, bool always = false);

    // Where things stand, outside a run: with `auto_start`, the single ready chip not yet
    // started since it was attached is started once the chips have settled after a fresh
    // survey.
    Step Next(bool auto_start);
    // Starts the selected chip (Start Upgrade, `flash --device N`) through
    // Upgrader::StartUpgrade; the chip counts as started for the automatic upgrade.
    StartResult Start();
    // The run's worker has returned: what happened during the run takes effect, and the chips
    // are surveyed again when another chip arrived meanwhile. True when it surveyed.
    bool Finished();

    // From a successful start until Finished.
    bool InRun() const { return in_run_; }
    // What the last survey that ran found.
    const SurveyResult& LastSurvey() const { return last_; }
    // Why the last GaveUp gave up, for people.
    const std::string& GaveUpMessage() const { return follower_.GaveUpMessage(); }
    // The same as the string table's text (ModeSwitchFollower::GaveUpText).
    StringId GaveUpText() const { return follower_.GaveUpText(); }

  private:
    SharedState& state_;
    Upgrader& upgrader_;
    Hooks hooks_;
    ModeSwitchFollower follower_;
    AutoUpgradeRule rule_;
    bool fresh_ = false;
    bool in_run_ = false;
    SurveyResult last_;
    // Failed probes: how many surveys in a row failed to probe each interface, and when the
    // next survey is due for them.
    std::map<std::string, int> probe_failures_;
    std::optional<time_point> look_at_;
    // With confirm_switch: chips that answered right after taking the switch, by port (or path
    // where the port is unknown), with when they were first seen so; and those that stayed.
    const bool confirm_switch_;
    std::map<std::string, time_point> unconfirmed_;
    std::set<std::string> confirmed_;
    std::set<std::string> restarting_;  // seen leaving for a restart into upgrade mode
};

}  // namespace kestrun
