// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <vector>

#include "device/device_state.h"

namespace kestrun {

namespace {
constexpr int kLeaveAttempts = 19;
constexpr int kReturnAttempts = 199;
constexpr auto kPause = std::chrono::milliseconds(100);

// True when some interface present on the bus sits on USB port `port`.
bool PortListed(HidBus& bus, const std::string& port) {
    for (const std::string& path : bus.Enumerate()) {
        const auto info = bus.Describe(path);
        if (info && info->PortPath == port) {
            return true;
        }
    }
    return false;
}

// The selected slot takes the chip listed under `path` and the link opens it.
int TakeChip(DeviceSlot& slot, ChipLink& link, const std::string& path) {
    slot.InUse = 1;
    slot.Path = path;
    link.OpenChip(slot.Path);
    return 1;
}

// The chip is found again by its USB port: it has left once its port lists no interface, and
// is back when a supported chip is listed on that port. A chip on another port is never taken.
int ReattachByPort(DeviceState& state, const std::string& port) {
    ChipLink& link = state.ChipLink;
    HidBus& bus = link.Bus();
    Clock& clock = link.GetClock();

    bool left = false;
    for (int attempt = 0; attempt < kLeaveAttempts; ++attempt) {
        state.DeviceCount = link.EnumerateChips();
        if (!PortListed(bus, port)) {
            left = true;
            break;
        }
        clock.SleepFor(kPause);
    }
    if (!left) {
        return 0;
    }

    DeviceSlot& slot = state.DeviceSlots[state.SelectedDevice];
    slot.InUse = 0;
    for (int attempt = 0; attempt < kReturnAttempts; ++attempt) {
        const std::uint8_t count = link.EnumerateChips();
        state.DeviceCount = count;
        for (std::size_t i = 0; i < count; ++i) {
            const auto info = bus.Describe(link.Paths[i]);
            if (info && info->PortPath == port) {
                return TakeChip(slot, link, link.Paths[i]);
            }
        }
        clock.SleepFor(kPause);
    }
    return 0;
}

// Without ports: the chip has left when the count of chips drops, and is back under the first
// path that no listed chip holds.
int ReattachByCount(DeviceState& state) {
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
                    return TakeChip(slot, link, link.Paths[i]);
                }
            }
        }
        clock.SleepFor(kPause);
    }
    return 0;
}

}  // namespace

int ReattachChip(DeviceState& state) {
    const DeviceSlot& slot = state.DeviceSlots[state.SelectedDevice];
    std::string port = slot.Port;
    if (port.empty()) {
        if (const auto info = state.ChipLink.Bus().Describe(slot.Path)) {
            port = info->PortPath;
        }
    }
    return port.empty() ? ReattachByCount(state) : ReattachByPort(state, port);
}

}  // namespace kestrun
