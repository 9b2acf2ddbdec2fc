// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/device_state.h"
#include "device/hid_bus.h"
#include "image/image_store.h"

namespace kestrun {

// The chips a job is for: the identification bytes it names (0xFF00-0xFF02) and the smallest
// flash it needs.
struct ChipRequirement {
    std::vector<ChipId> ids;      // empty: any supported chip
    std::uint32_t min_flash = 0;  // in bytes; 0: any
    // A flash size of 0 (unread) is accepted only when the job needs no size.
    bool Accepts(const ChipId& id, std::uint32_t flash) const {
        bool named = ids.empty();
        for (const ChipId& wanted : ids) {
            named = named || wanted == id;
        }
        return named && flash >= min_flash;
    }
};

// Everything the window, the command line and the upgrade engine share: the device state
// (ChipLink, DeviceSlots, DeviceCount, SelectedDevice, UpgradeBusy, ModeSwitchPending), the
// chosen firmware image and the start time of the current or last run.
//
// Image is filled on the user-interface thread while no run goes on (the select-firmware
// control is disabled during a run) and read by the worker; it takes no lock.
struct SharedState : DeviceState {
    SharedState(HidBus& bus, Clock& clock) : DeviceState(bus, clock), clock_(&clock) {}

    // The image buffer: ImageStore::ImageLength() is ImageLength (0: no firmware loaded).
    ImageStore Image;
    // The chips the loaded job is for (nothing: no job). Set while no run goes on; the worker
    // refuses any other chip before its first erase.
    std::optional<ChipRequirement> Required;
    // When the current or last run started, on the monotonic clock. Written by the worker
    // before it starts the elapsed-time timer; read by the timer's handler on any thread.
    std::atomic<Clock::time_point> UpgradeStartTime{Clock::time_point{}};
    // When set, called by the worker once the chip is open, before pretreatment or erase
    // changes anything on it (`flash --backup` saves the installed image). A reason returned
    // fails the run's first phase with RunFailure::BackupFailed; the chip is left as it was.
    std::function<std::optional<std::string>(kestrun::ChipLink&)> BeforeChange;

    // Time since UpgradeStartTime on the same clock: what the elapsed-time display shows.
    Clock::duration UpgradeElapsed() const { return clock_->Now() - UpgradeStartTime.load(); }

    Clock& GetClock() const { return *clock_; }

  private:
    Clock* clock_;
};

}  // namespace kestrun
