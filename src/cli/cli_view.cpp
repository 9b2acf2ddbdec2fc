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
}  // namespace

CliView::CliView(Output& output, Wakeups& wakeups) : output_(output), wakeups_(wakeups) {}

void CliView::Reset() {
    std::lock_guard lock(mutex_);
    outcome_.reset();
    message_.reset();
    phase_.clear();
    failed_phase_.clear();
    error_.clear();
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
        } else if (text == Text(StringId::Fail) && failed_phase_.empty()) {
            failed_phase_ = phase_;
        }
    }
    output_.Log(text, colour);
}

void CliView::SetProgress(int position) {
    output_.Progress(position);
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
    output_.Note(Text(text));
}

void CliView::FailureCode(std::string_view code) {
    std::lock_guard lock(mutex_);
    error_ = code;
}

void CliView::RunFinished(bool success) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = Outcome{
            success, std::round(std::chrono::duration<double>(elapsed_).count() * 1000) / 1000,
            success ? std::string{} : failed_phase_, success ? std::string{} : error_};
    }
    wakeups_.Post(Wakeups::kDone);
}

}  // namespace kestrun::cli
