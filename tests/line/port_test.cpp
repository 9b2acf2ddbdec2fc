// SPDX-License-Identifier: Apache-2.0
// A station's view of one port, and the lock that keeps two programs off one port.
#include <gtest/gtest.h>

#include <cstdlib>

#include "line/port_bus.h"
#include "line/port_lock.h"
#include "scratch.h"
#include "sim/sim_bus.h"

namespace kestrun::testing {
namespace {

TEST(PortBusTest, ShowsOnlyTheInterfacesOnItsPortAcrossRestarts) {
    ManualClock clock;
    SimBus bus(clock, false);
    SimChipConfig chip;
    chip.mode = SimMode::Upgrade;
    const int first = bus.AddChip(chip);
    const int second = bus.AddChip(chip);
    bus.AddKeyboard();
    line::PortBus view(bus, "sim-2");
    auto events = view.Subscribe([] {});
    ASSERT_NE(events, nullptr);

    EXPECT_EQ(view.Enumerate(), std::vector<std::string>{bus.PathOf(second)});
    EXPECT_EQ(view.Open(bus.PathOf(first), OpenMode::Read), nullptr);
    EXPECT_NE(view.LastError().find("sim-2"), std::string::npos) << view.LastError();
    EXPECT_FALSE(view.MayProbe(bus.PathOf(first)));
    EXPECT_FALSE(view.Describe(bus.PathOf(first)));
    EXPECT_NE(view.Open(bus.PathOf(second), OpenMode::Read), nullptr);

    // Both chips come back under new paths: the view follows its port, not the path.
    for (const int device : {first, second}) {
        bus.Unplug(device);
        bus.Plug(device);
    }
    EXPECT_EQ(view.Enumerate(), std::vector<std::string>{bus.PathOf(second)});
    const std::vector<HidEvent> seen = events->Take();
    ASSERT_EQ(seen.size(), 2u);
    for (const HidEvent& event : seen) {
        EXPECT_EQ(event.port, "sim-2");
    }
}

#ifndef _WIN32
TEST(PortLockTest, ASecondHolderFindsThePortBusyUntilTheFirstLetsGo) {
    const std::filesystem::path dir = MakeScratchDir("kestrun-locks");
    ASSERT_FALSE(dir.empty());
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(line::PortLock::LockDirectory(), dir / "kestrun");
    // A simulated port and the real port of the same name are different locks.
    EXPECT_NE(line::PortLock::LockName("1-2", true), line::PortLock::LockName("1-2", false));
    EXPECT_EQ(line::PortLock::LockName("1-2/x y", false), "usb-port-1-2_x_y.lock");

    line::PortLock first;
    line::PortLock second;
    line::PortLock other_port;
    ASSERT_EQ(first.TryAcquire("1-2", false), line::PortLock::Result::Acquired) << first.Error();
    EXPECT_EQ(second.TryAcquire("1-2", false), line::PortLock::Result::Busy);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(other_port.TryAcquire("1-3", false), line::PortLock::Result::Acquired);
    first.Release();
    EXPECT_EQ(second.TryAcquire("1-2", false), line::PortLock::Result::Acquired);
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kestrun::testing
