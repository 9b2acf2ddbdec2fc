// SPDX-License-Identifier: Apache-2.0
#include "upgrade/run_phases.h"

#include "text/strings.h"

namespace kestrun {

std::string_view PhaseKey(Phase phase) {
    switch (phase) {
        case Phase::Pretreatment:
            return "pretreatment";
        case Phase::Erase:
            return "erase";
        case Phase::Program:
            return "program";
        case Phase::Verify:
            return "verify";
    }
    return "survey";
}

StringId PhaseCaption(Phase phase) {
    switch (phase) {
        case Phase::Pretreatment:
            return StringId::CaptionPretreatment;
        case Phase::Erase:
            return StringId::CaptionErase;
        case Phase::Program:
            return StringId::CaptionProgram;
        case Phase::Verify:
            break;
    }
    return StringId::CaptionVerify;
}

std::string_view FailureKey(RunFailure failure) {
    switch (failure) {
        case RunFailure::ImageTooLarge:
            return "image_too_large";
        case RunFailure::UpdaterStandIn:
            return "updater_stand_in";
        case RunFailure::BackupFailed:
            return "backup_failed";
        case RunFailure::ChipNotForJob:
            return "chip_not_for_job";
        case RunFailure::Failed:
            break;
    }
    return "upgrade_failed";
}

std::string TrimmedCaption(Phase phase) {
    const std::string_view text = Text(PhaseCaption(phase));
    const auto first = text.find_first_not_of(" -");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string_view::npos || last < first) {
        return {};
    }
    return std::string(text.substr(first, last - first + 1));
}

void RunPhases::Failed(Phase phase, RunFailure failure) {
    if (!failed_) {
        failed_ = phase;
        failure_ = failure;
    }
}

std::string RunPhases::Caption() const {
    return current_ ? TrimmedCaption(*current_) : std::string{};
}

std::string_view RunPhases::Key() const {
    return current_ ? PhaseKey(*current_) : std::string_view("survey");
}

std::string RunPhases::FailedCaption() const {
    return failed_ ? TrimmedCaption(*failed_) : std::string{};
}

std::string_view RunPhases::FailedKey() const {
    return failed_ ? PhaseKey(*failed_) : Key();
}

std::string_view RunPhases::FailureKey() const {
    return kestrun::FailureKey(failure_.value_or(RunFailure::Failed));
}

}  // namespace kestrun
