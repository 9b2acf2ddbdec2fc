// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_view.h"

#include <cmath>
#include <cstdint>

#include "text/strings.h"

namespace kestrun::cli {

namespace {
std::string Caption(std::string_view text) {
    const auto first = text.find_first_not_of(" -");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string_view::npos || last < first) {
        return {};
    }
    return std::string(text.substr(first, last - first + 1));
}

// The JSON name of the phase whose caption `text` is (in the language of the texts), or "".
std::string PhaseKey(std::string_view text) {
    struct Phase {
        StringId caption;
        const char* key;
    };
    for (const Phase phase :
         {Phase{StringId::CaptionPretreatment, "pretreatment"},
          Phase{StringId::CaptionErase, "erase"}, Phase{StringId::CaptionProgram, "program"},
          Phase{StringId::CaptionVerify, "verify"}}) {
        if (text == Text(phase.caption)) {
            return phase.key;
        }
    }
    return {};
}
}  // namespace

CliView::CliView(Output& output, Wakeups& wakeups) : output_(output), wakeups_(wakeups) {}

void CliView::Reset() {
    std::lock_guard lock(mutex_);
    outcome_.reset();
    message_.reset();
    phase_.clear();
    phase_key_ = "survey";
    failed_phase_.clear();
    failed_phase_key_.clear();
    stand_in_refused_ = false;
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
        if (text.starts_with(" - ") && text.find('\n') == std::string::npos) {
            phase_ = Caption(text);
            if (std::string key = PhaseKey(text); !key.empty()) {
                phase_key_ = std::move(key);
            }
        } else if (text == Text(StringId::Fail) && failed_phase_.empty()) {
            failed_phase_ = phase_;
            failed_phase_key_ = phase_key_;
        } else if (text == Text(StringId::NoUpdaterForRealChips)) {
            stand_in_refused_ = true;
        }
    }
    output_.Log(text, colour);
}

void CliView::SetProgress(int position) {
    std::string phase;
    {
        std::lock_guard lock(mutex_);
        phase = phase_key_;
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

void CliView::RunFinished(bool success) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = Outcome{
            success, std::round(std::chrono::duration<double>(elapsed_).count() * 1000) / 1000,
            success ? std::string{} : failed_phase_,
            success ? std::string{} : (failed_phase_key_.empty() ? phase_key_ : failed_phase_key_),
            image_too_large_    ? ErrorCode::ImageTooLarge
            : stand_in_refused_ ? ErrorCode::UpdaterStandIn
                                : ErrorCode::UpgradeFailed};
    }
    wakeups_.Post(Wakeups::kDone);
}

}  // namespace kestrun::cli
