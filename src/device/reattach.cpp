// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device_state.h"

namespace kestrun {

namespace {
constexpr int kLeaveAttempts = 19;
constexpr int kReturnAttempts = 199;
constexpr auto kPause = std::chrono::milliseconds(100);

// The interfaces present on USB port `port`, each by its path and instance.
std::set<std::pair<std::string, std::string>> OnPort(HidBus& bus, const std::string& port) {
    std::set<std::pair<std::string, std::string>> found;
    for (const std::string& path : bus.Enumerate()) {
        const auto info = bus.Describe(path);
        if (info && info->PortPath == port) {
            found.emplace(path, info->Instance);
        }
    }
    return found;
}

// The selected slot takes the chip listed under `path` and the link opens it.
int TakeChip(DeviceSlot& slot, ChipLink& link, const std::string& path) {
    slot.InUse = 1;
    slot.Path = path;
    link.OpenChip(slot.Path);
    return 1;
}

// The chip is found again by its USB port: it has left once its port no longer lists the
// interface it had before the restart (the port is empty, or shows another path, or the same
// path as another instance: the chip has been away and is back already, as after the program
// was stopped for a while), and is back when a supported chip is listed on that port. A chip on another port is
// never taken.
int ReattachByPort(DeviceState& state, const std::string& port) {
    ChipLink& link = state.ChipLink;
    HidBus& bus = link.Bus();
    Clock& clock = link.GetClock();

    // The chip as it was before its restart: the interface the link had open.
    const std::string& path = state.DeviceSlots[state.SelectedDevice].Path;
    std::pair<std::string, std::string> before{path, {}};
    if (link.OpenedPath == path) {
        before.second = link.OpenedInstance;
    } else if (const auto info = bus.Describe(path)) {
        before.second = info->Instance;
    }
    bool left = false;
    for (int attempt = 0; attempt < kLeaveAttempts; ++attempt) {
        state.DeviceCount = link.EnumerateChips();
        const auto now = OnPort(bus, port);
        if (now.empty() || !now.contains(before)) {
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
