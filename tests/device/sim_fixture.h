// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/device_state.h"
#include "sim/sim_bus.h"

namespace kestrun::testing {

using Bytes = std::vector<std::uint8_t>;

// A simulated bus on a manual clock, with the shared device state on top of it.
struct SimFixture : ::testing::Test {
    ManualClock clock;
    SimBus bus{clock, false};
    DeviceState state{bus, clock};

    static SimChipConfig Chip(SimMode mode = SimMode::Upgrade) {
        SimChipConfig config;
        config.mode = mode;
        return config;
    }

    // Set-feature reports of the record, in order.
    std::vector<Bytes> Sets() {
        std::vector<Bytes> sets;
        for (const SimExchange& e : bus.Record()) {
            if (e.dir == SimExchange::Dir::Set) {
                sets.push_back(e.bytes);
            }
        }
        return sets;
    }

    // Lists the chips found now in the slots, as the survey does.
    std::uint8_t List() {
        const std::uint8_t count = state.ChipLink.EnumerateChips();
        state.DeviceCount = count;
        for (std::size_t i = 0; i < count; ++i) {
            state.DeviceSlots[i] = DeviceSlot{1, state.ChipLink.Paths[i], {}, 0};
        }
        return count;
    }
};

}  // namespace kestrun::testing
