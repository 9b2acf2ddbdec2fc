// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "upgrade/upgrade_view.h"

namespace kestrun {

// What a front end keeps of a run's phases, from the view's PhaseBegan and PhaseFailed calls:
// the phase under way and the one that failed, by caption and by stable name. Not thread-safe
// on its own: the front end's view keeps it under its lock.
class RunPhases {
  public:
    // Forgets the last run.
    void Reset() { *this = RunPhases{}; }
    void Began(Phase phase) { current_ = phase; }
    void Failed(Phase phase, RunFailure failure);

    // The caption of the phase under way, trimmed ("Program"); empty before the first.
    std::string Caption() const;
    // Its name: "pretreatment", "erase", "program", "verify"; "survey" before the first.
    std::string_view Key() const;
    // The caption of the phase that failed, trimmed; empty while none has.
    std::string FailedCaption() const;
    // The name of the phase that failed; for a run that failed without a failed phase, the
    // phase under way ("survey" before the first).
    std::string_view FailedKey() const;
    // Why the run failed: the failed phase's failure, "upgrade_failed" without one.
    std::string_view FailureKey() const;
    // The failure of the phase that failed, if one has.
    std::optional<RunFailure> Failure() const { return failure_; }

  private:
    std::optional<Phase> current_;
    std::optional<Phase> failed_;
    std::optional<RunFailure> failure_;
};

// A phase's caption as the log shows it, without its leading " - " and trailing blanks.
std::string TrimmedCaption(Phase phase);

}  // namespace kestrun
