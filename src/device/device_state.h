// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "device/chip_link.h"

namespace kestrun {

// One line of the device list: the interface path of the chip listed at that position, and
// what the survey saw of it: its USB port (empty when unknown), its flash size (0: unread) and
// its identification bytes at 0xFF00-0xFF02.
struct DeviceSlot {
    std::uint32_t InUse = 0;
    std::string Path;
    std::string Port;
    std::uint32_t FlashSize = 0;
    ChipId Id{};
};

// The state that the device link, the survey and the upgrade share. The program creates one
// and passes it by reference; a test or a front end can make a fresh one.
//
// The user-interface thread (survey, hot-plug, selection) and the upgrade worker both use it.
// The flags and counts are atomics; ChipLink.Handle, ChipLink.Paths and DeviceSlots are only
// used by one side at a time: everything but the worker keeps off them while UpgradeBusy is
// set.
struct DeviceState {
    DeviceState(HidBus& bus, Clock& clock) : ChipLink(bus, clock) {}

    kestrun::ChipLink ChipLink;
    std::array<DeviceSlot, kMaxChips> DeviceSlots;
    // Supported chips found by the last enumeration; every caller of EnumerateChips stores it.
    std::atomic<std::uint8_t> DeviceCount{0};
    // Position chosen in the device list; indexes DeviceSlots.
    std::atomic<std::uint8_t> SelectedDevice{0};
    // 1 from the upgrade worker's first step to its last.
    std::atomic<std::uint32_t> UpgradeBusy{0};
    // Set by the survey while a chip restarts into upgrade mode.
    std::atomic<std::uint32_t> ModeSwitchPending{0};
};

// Brings the selected chip back after it was told to restart: waits for it to leave (19
// attempts) and to return (199 attempts), 100 ms apart. Where the bus knows the chip's USB
// port, it has left once no interface is listed on that port and is back when a chip is listed
// there; a chip on another port is never taken. Without a port, it has left when the count of
// chips drops and is back under a path that no other listed chip holds. On success the
// selected slot holds the new path and ChipLink.Handle is open on it. Returns 1 on success, 0
// on failure.
int ReattachChip(DeviceState& state);

}  // namespace kestrun
