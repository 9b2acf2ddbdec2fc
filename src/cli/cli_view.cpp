// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_view.h"

#include <cmath>
#include <cstdint>

#include "text/strings.h"

namespace kestrun::cli {

CliView::CliView(Output& output, Wakeups& wakeups) : output_(output), wakeups_(wakeups) {}

void CliView::Reset() {
    std::lock_guard lock(mutex_);
    outcome_.reset();
    message_.reset();
    phases_.Reset();
    image_too_large_ = false;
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
    {
        std::lock_guard lock(mutex_);
        phases_.Logged(text);
    }
    output_.Log(text, colour);
}

void CliView::SetProgress(int position) {
    std::string phase;
    {
        std::lock_guard lock(mutex_);
        phase = phases_.PhaseKey();
    }
    output_.Progress(position, phase);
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

void CliView::FailureCode(std::string_view code) {
    std::lock_guard lock(mutex_);
    image_too_large_ = code == Info(ErrorCode::ImageTooLarge).name;
}

void CliView::ChipOpenFailed(std::string_view reason) {
    output_.Error("cannot open the chip: " + std::string(reason));
}

void CliView::RunFinished(bool success) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = Outcome{
            success, std::round(std::chrono::duration<double>(elapsed_).count() * 1000) / 1000,
            success ? std::string{} : phases_.FailedPhase(),
            success ? std::string{} : phases_.FailedPhaseKey(),
            image_too_large_           ? ErrorCode::ImageTooLarge
            : phases_.StandInRefused() ? ErrorCode::UpdaterStandIn
                                       : ErrorCode::UpgradeFailed};
    }
    wakeups_.Post(Wakeups::kDone);
}

}  // namespace kestrun::cli
