// SPDX-License-Identifier: Apache-2.0
#include "upgrade/run_driver.h"

#include <utility>

namespace kestrun {

RunDriver::RunDriver(SharedState& state, Upgrader& upgrader, Hooks hooks)
    : state_(state), upgrader_(upgrader), hooks_(std::move(hooks)), follower_(hooks_.note) {}

SurveyResult RunDriver::Survey() {
    SurveyResult result = DeviceSurvey(state_);
    if (!result.ran) {
        return result;
    }
    follower_.Surveyed(state_, result.lines.size(), state_.GetClock().Now());
    fresh_ = true;
    if (hooks_.surveyed) {
        hooks_.surveyed(result);
    }
    return result;
}

bool RunDriver::Seen(const HidEvent& event) {
    if (in_run_) {
        // The run's own restarts are no news; another chip's arrival is, once it has ended.
        rule_.SeenDuringRun(event);
        return false;
    }
    follower_.Seen(event);
    return rule_.Seen(event);
}

bool RunDriver::SeenAll(const std::vector<HidEvent>& events, bool always) {
    bool news = always;
    for (const HidEvent& event : events) {
        news = Seen(event) || news;
    }
    if (news && !in_run_) {
        Survey();
        return true;
    }
    return false;
}

RunDriver::Step RunDriver::Next(bool auto_start) {
    Step step;
    switch (follower_.Check(state_.GetClock().Now())) {
        case ModeSwitchFollower::Status::Following:
            step.kind = Step::Kind::Following;
            step.deadline = follower_.Deadline();
            return step;
        case ModeSwitchFollower::Status::GaveUp:
            fresh_ = false;
            step.kind = Step::Kind::GaveUp;
            return step;
        case ModeSwitchFollower::Status::Settled:
            break;
    }
    step.fresh = std::exchange(fresh_, false);
    if (auto_start && step.fresh && !in_run_ && rule_.ShouldStart(state_) &&
        (!hooks_.may_start || hooks_.may_start())) {
        // The single listed chip, whatever an earlier selection pointed at.
        state_.SelectedDevice = 0;
        step.start = Start();
        step.kind = step.start == StartResult::Started ? Step::Kind::Started : Step::Kind::Refused;
    }
    return step;
}

StartResult RunDriver::Start() {
    if (state_.SelectedDevice >= state_.DeviceCount) {
        return upgrader_.StartUpgrade();  // refused: no chip is selected
    }
    // Marked before the worker starts, which changes the slots as the chip restarts.
    AutoUpgradeRule before = rule_;
    rule_.Started(state_);
    const StartResult result = upgrader_.StartUpgrade();
    if (result == StartResult::Started) {
        in_run_ = true;
    } else {
        rule_ = std::move(before);
    }
    return result;
}

bool RunDriver::Finished() {
    if (!in_run_) {
        return false;
    }
    in_run_ = false;
    if (rule_.Finished(state_)) {
        Survey();  // a chip arrived on another port during the run
        return true;
    }
    return false;
}

}  // namespace kestrun
