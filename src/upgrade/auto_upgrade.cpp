// SPDX-License-Identifier: Apache-2.0
#include "upgrade/auto_upgrade.h"

#include <algorithm>
#include <cstdio>

namespace kestrun {

void ModeSwitchFollower::Surveyed(const DeviceState& state, std::size_t handled, time_point now) {
    const bool pending = state.ModeSwitchPending != 0;
    if (pending && !pending_ && note_) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "Device%02zu is switching into upgrade mode and restarts...", handled + 1);
        note_(text);
    }
    if (pending || switched_) {
        if (pending != pending_ || !switched_) {
            give_up_at_ = now + kModeSwitchLimit;
        }
        switched_ = true;
    }
    pending_ = pending;
    last_survey_ = now;
}

ModeSwitchFollower::Status ModeSwitchFollower::Check(time_point now) {
    if (!switched_) {
        return Status::Settled;
    }
    if (!pending_ && now >= last_survey_ + kModeSwitchQuiet) {
        switched_ = false;
        return Status::Settled;
    }
    if (now >= give_up_at_) {
        gave_up_ = pending_ ? "The chip did not come back in upgrade mode within 20 s."
                            : "Devices kept arriving and leaving for 20 s after the switch into "
                              "upgrade mode.";
        switched_ = false;
        return Status::GaveUp;
    }
    return Status::Following;
}

ModeSwitchFollower::time_point ModeSwitchFollower::Deadline() const {
    return pending_ ? give_up_at_ : std::min(give_up_at_, last_survey_ + kModeSwitchQuiet);
}

std::string AutoUpgradeRule::KeyOf(const std::string& path, const std::string& port) {
    return port.empty() ? "path " + path : "port " + port;
}

bool AutoUpgradeRule::Seen(const HidEvent& event) {
    const std::string key = KeyOf(event);
    if (event.kind == HidEvent::Kind::Removal) {
        started_.erase(key);
        return true;
    }
    return !started_.contains(key);
}

void AutoUpgradeRule::SeenDuringRun(const HidEvent& event) {
    during_[KeyOf(event)] = event.kind;
}

void AutoUpgradeRule::Started(const DeviceState& state) {
    during_.clear();
    started_.insert(KeyOf(state.DeviceSlots[state.SelectedDevice]));
}

bool AutoUpgradeRule::Finished(const DeviceState& state) {
    // A restart gives the chip a new path (its port stays): it is marked under what it is now.
    const std::string chip = KeyOf(state.DeviceSlots[state.SelectedDevice]);
    bool arrived = false;
    for (const auto& [key, kind] : during_) {
        if (kind == HidEvent::Kind::Removal) {
            started_.erase(key);  // gone for good: the chip's old paths, or another chip
        } else if (key != chip) {
            arrived = true;
        }
    }
    const auto chip_event = during_.find(chip);
    const bool chip_left =
        chip_event != during_.end() && chip_event->second == HidEvent::Kind::Removal;
    during_.clear();
    if (!chip_left) {
        started_.insert(chip);  // a chip that never came back is attached afresh when it does
    }
    return arrived;
}

bool AutoUpgradeRule::ShouldStart(const DeviceState& state) const {
    return state.DeviceCount == 1 && state.ModeSwitchPending == 0 &&
           state.ChipLink.Connected != 0 && state.DeviceSlots[0].InUse != 0 &&
           !started_.contains(KeyOf(state.DeviceSlots[0]));
}

}  // namespace kestrun
