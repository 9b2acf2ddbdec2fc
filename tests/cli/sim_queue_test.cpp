// SPDX-License-Identifier: Apache-2.0
// The simulation keys that `watch` is tested with: chips queued beside the bus and plugged in
// one after another, and a programmed chip unplugged once nothing talks to it any more.
#include <gtest/gtest.h>

#include <chrono>

#include "device/device_state.h"
#include "sim/sim_setup.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

TEST(SimQueueTest, ParsesQueueAndUnplug) {
    std::string error;
    const auto setup = ParseSimSetup("queue=2,unplug=150", error);
    ASSERT_TRUE(setup) << error;
    EXPECT_EQ(setup->queue, 2);
    EXPECT_EQ(setup->unplug_idle, 150ms);
    for (const char* bad : {"queue=x", "unplug=0", "unplug=soon"}) {
        EXPECT_FALSE(ParseSimSetup(bad, error)) << bad;
        EXPECT_NE(error.find(std::string_view(bad).substr(0, 5)), std::string::npos) << error;
    }
}

std::size_t Arrivals(HidSubscription& events) {
    std::size_t n = 0;
    for (const HidEvent& e : events.Take()) {
        n += e.kind == HidEvent::Kind::Arrival ? 1 : 0;
    }
    return n;
}

TEST(SimQueueTest, AProgrammedChipLeavesWhenIdleAndTheNextOneIsPluggedIn) {
    std::string error;
    const auto setup = ParseSimSetup("mode=updater,queue=1,unplug=150", error);
    ASSERT_TRUE(setup) << error;
    ManualClock clock;
    auto bus = MakeSimBus(*setup, clock, false);
    const auto events = bus->Subscribe({});
    DeviceState state(*bus, clock);
    EXPECT_EQ(bus->Enumerate().size(), 1u);

    // Talking to a chip that has not been sent firmware data does not start the idle rule.
    ChipLink& link = state.ChipLink;
    link.OpenChip(bus->PathOf(0));
    EXPECT_NE(link.ReadFlashSize(), 0u);
    clock.Advance(1s);
    EXPECT_TRUE(bus->IsPresent(0));

    ASSERT_TRUE(link.SetTransferWindow(0, 16));
    DataReport data{};
    data[0] = kDataReportId;
    ASSERT_TRUE(link.Send(data));
    clock.Advance(100ms);
    EXPECT_NE(link.ReadFlashSize(), 0u);  // an exchange: the idle time starts again
    clock.Advance(100ms);
    EXPECT_TRUE(bus->IsPresent(0));
    clock.Advance(60ms);  // left at 150 ms of idle time
    EXPECT_FALSE(bus->IsPresent(0));
    EXPECT_EQ(bus->DeviceCount(), 1);

    clock.Advance(289ms);  // the next chip is due 300 ms after the unplug
    bus->Advance();
    EXPECT_EQ(bus->DeviceCount(), 1);
    clock.Advance(1ms);
    bus->Advance();
    ASSERT_EQ(bus->DeviceCount(), 2);
    EXPECT_TRUE(bus->IsPresent(1));
    EXPECT_NE(bus->PathOf(1), bus->PathOf(0));
    EXPECT_EQ(Arrivals(*events), 1u);

    // The queue is empty now: the second chip leaves in turn and nothing follows.
    bus->Unplug(1);
    clock.Advance(1s);
    bus->Advance();
    EXPECT_EQ(bus->DeviceCount(), 2);
}

TEST(SimQueueTest, AnEmptyBusGetsItsFirstQueuedChipAfterTheDelay) {
    std::string error;
    const auto setup = ParseSimSetup("chips=0,queue=2", error);
    ASSERT_TRUE(setup) << error;
    ManualClock clock;
    auto bus = MakeSimBus(*setup, clock, false);
    EXPECT_TRUE(bus->Enumerate().empty());
    clock.Advance(300ms);
    EXPECT_EQ(bus->Enumerate().size(), 1u);
    clock.Advance(10s);
    EXPECT_EQ(bus->Enumerate().size(), 1u) << "the next one waits for an unplug";
}

}  // namespace
}  // namespace kestrun::testing
