// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_view.h"

#include <cmath>
#include <cstdint>

#include "text/strings.h"

namespace kestrun::cli {

namespace {
ErrorCode ErrorOfFailure(RunFailure failure) {
    switch (failure) {
        case RunFailure::ImageTooLarge:
            return ErrorCode::ImageTooLarge;
        case RunFailure::ChipNotForJob:
            return ErrorCode::ChipNotForJob;
        case RunFailure::UpdaterStandIn:
            return ErrorCode::UpdaterStandIn;
        case RunFailure::BackupFailed:
            return ErrorCode::BackupFailed;
        case RunFailure::Failed:
            break;
    }
    return ErrorCode::UpgradeFailed;
}
}  // namespace

// Passes a run's log, progress and messages on to the output while noting what the command needs
// to know at the end. The notes are kept under a mutex, which is released before the output is
// called. Reset clears them before a further run, and RunFinished combines them into the outcome
// that Finished returns.
CliView::CliView(Output& output, Wakeups& wakeups) : output_(output), wakeups_(wakeups) {}

void CliView::Reset() {
    std::lock_guard lock(mutex_);
    outcome_.reset();
    message_.reset();
    phases_.Reset();
    elapsed_ = {};
}

std::optional<CliView::Outcome> CliView::Finished() {
    std::lock_guard lock(mutex_);
    return outcome_;
}

std::optional<StringId> CliView::Message() {
    std::lock_guard lock(mutex_);
    return message_;
}

void CliView::AppendLog(const std::string& text, Rgb colour) {
    output_.Log(text, colour);
}

void CliView::SetProgress(int position) {
    std::string_view phase;
    {
        std::lock_guard lock(mutex_);
        phase = phases_.Key();
    }
    output_.Progress(position, phase);
}

void CliView::PhaseBegan(Phase phase) {
    {
        std::lock_guard lock(mutex_);
        phases_.Began(phase);
    }
    output_.SetPhase(TrimmedCaption(phase));
}

void CliView::PhaseFailed(Phase phase, RunFailure failure) {
    std::lock_guard lock(mutex_);
    phases_.Failed(phase, failure);
}

void CliView::StartElapsedTimer() {
    {
        std::lock_guard lock(mutex_);
        started_ = std::chrono::steady_clock::now();
    }
    output_.StartTimer();
}

void CliView::StopElapsedTimer() {
    {
        std::lock_guard lock(mutex_);
        elapsed_ = std::chrono::steady_clock::now() - started_;
    }
    output_.StopTimer();
}

void CliView::Beep() {
    output_.Bell();
}

void CliView::ShowMessage(StringId text) {
    {
        std::lock_guard lock(mutex_);
        message_ = text;
    }
    output_.Error(Text(text));
}

void CliView::ChipOpenFailed(std::string_view reason) {
    output_.Error("cannot open the chip: " + std::string(reason));
}

void CliView::RunFinished(bool success) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = Outcome{
            success, std::round(std::chrono::duration<double>(elapsed_).count() * 1000) / 1000,
            success ? std::string{} : phases_.FailedCaption(),
            success ? std::string{} : std::string(phases_.FailedKey()),
            ErrorOfFailure(phases_.Failure().value_or(RunFailure::Failed))};
    }
    wakeups_.Post(Wakeups::kDone);
}

}  // namespace kestrun::cli
