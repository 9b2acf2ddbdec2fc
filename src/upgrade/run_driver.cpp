// SPDX-License-Identifier: Apache-2.0
#include "upgrade/run_driver.h"

#include <algorithm>
#include <utility>

namespace kestrun {

namespace {
std::string KeyOf(const DeviceSlot& slot) {
    return slot.Port.empty() ? "path " + slot.Path : "port " + slot.Port;
}
std::string KeyOf(const HidEvent& event) {
    return event.port.empty() ? "path " + event.path : "port " + event.port;
}
}  // namespace

RunDriver::RunDriver(SharedState& state, Upgrader& upgrader, Hooks hooks, bool confirm_switch)
    : state_(state),
      upgrader_(upgrader),
      hooks_(std::move(hooks)),
      follower_(hooks_.note),
      confirm_switch_(confirm_switch) {}

SurveyResult RunDriver::Survey() {
    SurveyResult result = DeviceSurvey(state_);
    if (!result.ran) {
        return result;
    }
    const time_point now = state_.GetClock().Now();
    follower_.Surveyed(state_, result.lines.size(), now);
    fresh_ = true;
    last_ = result;

    // A probe that failed on the way is tried again soon, a few times.
    std::map<std::string, int> failures;
    bool again = false;
    for (const std::string& path : result.probe_failed) {
        const int n = probe_failures_[path] + 1;
        failures[path] = n;
        again = again || n <= kProbeRetries;
    }
    probe_failures_ = std::move(failures);
    look_at_ = again ? std::optional(now + kProbeRetryPause) : std::nullopt;

    if (confirm_switch_) {
        // The chip the survey stopped at restarts: back in upgrade mode, it is ready at once.
        if (state_.ModeSwitchPending != 0 && result.lines.size() < state_.DeviceCount) {
            restarting_.insert(KeyOf(state_.DeviceSlots[result.lines.size()]));
        }
        std::set<std::string> listed;
        for (std::size_t i = 0; i < result.lines.size(); ++i) {
            const std::string key = KeyOf(state_.DeviceSlots[i]);
            listed.insert(key);
            if (i >= result.switch_answered.size() || !result.switch_answered[i] ||
                confirmed_.contains(key)) {
                continue;
            }
            if (restarting_.erase(key) != 0) {
                confirmed_.insert(key);
            } else {
                unconfirmed_.try_emplace(key, now);
            }
        }
        if (result.complete) {
            for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
                if (listed.contains(it->first)) {
                    ++it;
                    continue;
                }
                // Gone from the bus soon after it took the switch: it restarts after all.
                if (it->first.starts_with("port ")) {
                    follower_.Left(it->first.substr(5), now);
                    restarting_.insert(it->first);
                }
                it = unconfirmed_.erase(it);
            }
            std::erase_if(confirmed_,
                          [&](const std::string& key) { return !listed.contains(key); });
        }
    }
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
    if (confirm_switch_ && event.kind == HidEvent::Kind::Removal) {
        const std::string key = KeyOf(event);
        confirmed_.erase(key);
        if (unconfirmed_.erase(key) != 0 && !event.port.empty()) {
            follower_.Left(event.port, state_.GetClock().Now());
            restarting_.insert(key);
        }
    }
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
    const time_point now = state_.GetClock().Now();
    if (look_at_ && !in_run_ && now >= *look_at_) {
        look_at_.reset();
        Survey();  // a probe failed: look again
    }
    switch (follower_.Check(now)) {
        case ModeSwitchFollower::Status::Following:
            step.kind = Step::Kind::Following;
            step.deadline =
                look_at_ ? std::min(follower_.Deadline(), *look_at_) : follower_.Deadline();
            return step;
        case ModeSwitchFollower::Status::GaveUp:
            fresh_ = false;
            step.kind = Step::Kind::GaveUp;
            return step;
        case ModeSwitchFollower::Status::Settled:
            break;
    }
    // Not settled while an interface that may be a chip is to be probed again, or a chip that
    // answered right after its switch may still leave.
    std::optional<time_point> wait = look_at_;
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
        const time_point until = it->second + kModeSwitchQuiet;
        if (now >= until) {
            confirmed_.insert(it->first);
            it = unconfirmed_.erase(it);
        } else {
            wait = wait ? std::min(*wait, until) : until;
            ++it;
        }
    }
    if (wait && !in_run_) {
        step.kind = Step::Kind::Following;
        step.deadline = *wait;
        return step;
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
