// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <vector>

#include "device/device_state.h"

namespace kestrun {

namespace {
constexpr int kLeaveAttempts = 19;
constexpr int kReturnAttempts = 199;
constexpr auto kPause = std::chrono::milliseconds(100);
}  // namespace

int ReattachChip(DeviceState& state) {
    ChipLink& link = state.ChipLink;
    Clock& clock = link.GetClock();
    const std::uint8_t before = state.DeviceCount;

    std::uint8_t low = 0;
    bool left = false;
    for (int attempt = 0; attempt < kLeaveAttempts; ++attempt) {
        const std::uint8_t count = link.EnumerateChips();
        state.DeviceCount = count;
        if (count < before) {
            low = count;
            left = true;
            break;
        }
        clock.SleepFor(kPause);
    }
    if (!left) {
        return 0;
    }

    const std::uint8_t selected = state.SelectedDevice;
    DeviceSlot& slot = state.DeviceSlots[selected];
    slot.InUse = 0;

    for (int attempt = 0; attempt < kReturnAttempts; ++attempt) {
        const std::uint8_t count = link.EnumerateChips();
        state.DeviceCount = count;
        if (count > low) {
            std::vector<bool> is_new(count, true);
            for (std::size_t j = 0; j < count; ++j) {
                if (state.DeviceSlots[j].InUse == 0) {
                    continue;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    if (link.Paths[i] == state.DeviceSlots[j].Path) {
                        is_new[i] = false;
                    }
                }
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (is_new[i]) {
                    slot.InUse = 1;
                    slot.Path = link.Paths[i];
                    link.OpenChip(slot.Path);
                    return 1;
                }
            }
        }
        clock.SleepFor(kPause);
    }
    return 0;
}

}  // namespace kestrun
