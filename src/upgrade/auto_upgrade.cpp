// SPDX-License-Identifier: Apache-2.0
#include "upgrade/auto_upgrade.h"

#include <algorithm>
#include <cstdio>

namespace kestrun {

// Works out when the automatic upgrade may begin another run. The follower tracks chips that
// restart to switch mode: bus events, surveys and Left mark in `awaited_` which ports have been
// vacated, and Check weighs those marks against two time limits. The rule separately remembers
// chips already taken on, so that one left plugged in is not upgraded again. Started and Finished
// bracket a run, and SeenDuringRun collects the events between them for Finished to settle.
void ModeSwitchFollower::Seen(const HidEvent& event) {
    if (event.kind == HidEvent::Kind::Removal) {
        if (const auto chip = awaited_.find(event.port); chip != awaited_.end()) {
            chip->second = true;
        }
    }
}

void ModeSwitchFollower::Surveyed(const DeviceState& state, std::size_t handled, time_point now) {
    const bool pending = state.ModeSwitchPending != 0;
    const std::size_t count = std::min<std::size_t>(state.DeviceCount, state.DeviceSlots.size());
    if (pending && !pending_ && note_) {
        char number[24];
        std::snprintf(number, sizeof number, "%02zu", handled + 1);
        note_(FilledText(StringId::ModeSwitchRestarts, language_, {number}));
    }
    // Gathers any progress this survey shows; only progress moves the deadline, so a chip stuck in
    // its restart cannot extend it by being surveyed repeatedly.
    bool changed = pending != pending_;

    // Which ports the survey lists: those of every chip after a complete survey, none when it
    // found no chip; a survey that stopped at a restarting chip does not tell.
    if (!pending || count == 0) {
        std::set<std::string> listed;
        for (std::size_t i = 0; i < count && !pending; ++i) {
            listed.insert(state.DeviceSlots[i].Port);
        }
        for (auto chip = awaited_.begin(); chip != awaited_.end();) {
            if (!listed.contains(chip->first)) {
                chip->second = true;  // not on the bus: it has left
                ++chip;
            } else if (chip->second) {
                chip = awaited_.erase(chip);  // back on its port, answering
                changed = true;
            } else {
                ++chip;  // still listed: it may not have left yet
            }
        }
    }
    // A chip without a known port is followed by count alone: after a mark of 3, a survey of 2
    // shows it left, and a later complete survey of 3 shows it back.
    if (unknown_count_ != 0) {
        if (count < unknown_count_) {
            unknown_left_ = true;
        } else if (!pending && unknown_left_) {
            unknown_count_ = 0;
            unknown_left_ = false;
            changed = true;
        }
    }
    // The chip the survey stopped at restarts.
    if (pending && handled < count) {
        const std::string& port = state.DeviceSlots[handled].Port;
        if (port.empty()) {
            changed = changed || unknown_count_ == 0;
            // The larger count is kept, since a survey taken while another chip is away would set
            // the mark too low.
            unknown_count_ = std::max(unknown_count_, count);
            unknown_left_ = false;
        } else {
            // The assignment stands first so that `||` cannot skip it. A port already awaited goes
            // back to "not left yet" without counting as progress.
            changed = awaited_.insert_or_assign(port, false).second || changed;
        }
    }

    if (pending || switched_) {
        if (changed || !switched_) {
            give_up_at_ = now + kModeSwitchLimit;
        }
        switched_ = true;
    }
    pending_ = pending;
    last_survey_ = now;
}

void ModeSwitchFollower::Left(const std::string& port, time_point now) {
    if (note_ && !awaited_.contains(port)) {
        note_(FilledText(StringId::ModeSwitchRestartsOnPort, language_, {port}));
    }
    awaited_[port] = true;
    switched_ = true;
    give_up_at_ = now + kModeSwitchLimit;
}

bool ModeSwitchFollower::Away() const {
    return std::any_of(awaited_.begin(), awaited_.end(),
                       [](const auto& chip) { return chip.second; });
}

// These chips were never noticed leaving, so being listed does not prove that they have restarted;
// Check lets a quiet period decide.
bool ModeSwitchFollower::Unsure() const {
    return unknown_count_ != 0 || std::any_of(awaited_.begin(), awaited_.end(),
                                              [](const auto& chip) { return !chip.second; });
}

void ModeSwitchFollower::Forget() {
    switched_ = false;
    awaited_.clear();
    unknown_count_ = 0;
    unknown_left_ = false;
}

ModeSwitchFollower::Status ModeSwitchFollower::Check(time_point now) {
    if (!switched_) {
        return Status::Settled;
    }
    // Tested before the deadline, so a chip that is back just as time runs out still counts as
    // settled.
    if (!pending_ && !Away() && (!Unsure() || now >= last_survey_ + kModeSwitchQuiet)) {
        Forget();
        return Status::Settled;
    }
    if (now >= give_up_at_) {
        // Chosen before Forget, which empties the state that Away reads.
        gave_up_text_ =
            pending_ || Away() ? StringId::ModeSwitchNotBack : StringId::ModeSwitchRestless;
        gave_up_ = Text(gave_up_text_, language_);
        Forget();
        return Status::GaveUp;
    }
    return Status::Following;
}

// Mirrors the conditions in Check, giving the next moment at which time alone can change its
// answer; it means something only while a switch is followed.
ModeSwitchFollower::time_point ModeSwitchFollower::Deadline() const {
    if (!pending_ && !Away() && Unsure()) {
        return std::min(give_up_at_, last_survey_ + kModeSwitchQuiet);
    }
    return give_up_at_;
}

std::string AutoUpgradeRule::KeyOf(const std::string& path, const std::string& port) {
    // The port is preferred because it survives a restart, while the path changes.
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
    // Only the last event per key is kept: a removal followed by an arrival on one port reads as
    // an arrival, so a restart does not look like a departure.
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
    // The loop above may already have erased this chip's mark; a chip last seen leaving stays
    // unmarked.
    if (!chip_left) {
        started_.insert(chip);  // a chip that never came back is attached afresh when it does
    }
    return arrived;
}

bool AutoUpgradeRule::ShouldStart(const DeviceState& state) const {
    // The count is checked first, so slot 0 is read only when it holds the sole device.
    return state.DeviceCount == 1 && state.ModeSwitchPending == 0 &&
           state.ChipLink.Connected != 0 && state.DeviceSlots[0].InUse != 0 &&
           !started_.contains(KeyOf(state.DeviceSlots[0]));
}

}  // namespace kestrun
