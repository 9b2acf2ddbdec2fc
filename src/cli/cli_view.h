// SPDX-License-Identifier: Apache-2.0
// The upgrade view of kestrun-cli: the worker's log, progress bar, timer and beep go to the
// terminal (or to JSON events), and the end of a run wakes the main thread (Wakeups::kDone).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "cli/bus_session.h"
#include "cli/error_codes.h"
#include "cli/output.h"
#include "upgrade/run_phases.h"
#include "upgrade/upgrade_view.h"

namespace kestrun::cli {

class CliView final : public UpgradeView {
  public:
    CliView(Output& output, Wakeups& wakeups);
    CliView(const CliView&) = delete;
    CliView& operator=(const CliView&) = delete;

    // Forgets the last run; call before each start.
    void Reset();

    struct Outcome {
        bool success = false;
        double seconds = 0;
        std::string failed_phase;  // the caption of the phase that failed, trimmed
        std::string phase_key;     // the JSON name of the phase that failed ("program")
        ErrorCode error = ErrorCode::UpgradeFailed;
    };
    // The finished run, or nothing while it goes on.
    std::optional<Outcome> Finished();
    // The message a refused start showed, if any.
    std::optional<StringId> Message();

    // UpgradeView
    void ClearLog() override {}
    void AppendLog(const std::string& text, Rgb colour) override;
    void SetProgress(int position) override;
    void EnableControl(Control, bool) override {}
    void StartElapsedTimer() override;
    void StopElapsedTimer() override;
    void Beep() override;
    void ShowMessage(StringId text) override;
    void PhaseBegan(Phase phase) override;
    void PhaseFailed(Phase phase, RunFailure failure) override;
    void ChipOpenFailed(std::string_view reason) override;
    void RunFinished(bool success) override;

  private:
    Output& output_;
    Wakeups& wakeups_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::duration elapsed_{};
    RunPhases phases_;
    std::optional<Outcome> outcome_;
    std::optional<StringId> message_;
};

}  // namespace kestrun::cli
