// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// What a front end learns of a run from its log lines alone: the phase under way and the one
// that failed, by caption and by the stable English name programs use ("program"). Not
// thread-safe on its own: the front end's view keeps it under its lock.
class RunPhases {
  public:
    // Forgets the last run.
    void Reset() { *this = RunPhases{}; }
    // A log line of the run, as UpgradeView::AppendLog receives it.
    void Logged(std::string_view text);

    // The caption of the phase under way, trimmed ("Program"); empty before the first.
    const std::string& Phase() const { return phase_; }
    // Its name: "pretreatment", "erase", "program", "verify"; "survey" before the first.
    const std::string& PhaseKey() const { return phase_key_; }
    // The phase that failed (caption and name), empty while none has.
    const std::string& FailedPhase() const { return failed_phase_; }
    // The name of the phase that failed; for a run that failed without a fail mark, the phase
    // under way.
    const std::string& FailedPhaseKey() const {
        return failed_phase_key_.empty() ? phase_key_ : failed_phase_key_;
    }
    // The run refused to write the stand-in updater into a chip that is not simulated.
    bool StandInRefused() const { return stand_in_refused_; }

  private:
    std::string phase_;
    std::string phase_key_ = "survey";
    std::string failed_phase_;
    std::string failed_phase_key_;
    bool stand_in_refused_ = false;
};

}  // namespace kestrun
