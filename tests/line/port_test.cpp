// SPDX-License-Identifier: Apache-2.0
// A station's view of one port, and the lock that keeps two programs off one port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "device/port_bus.h"
#include "device/port_lock.h"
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
    EXPECT_EQ(line::PortLock::LockName("1-2/x y", "usb"), "usb-port-1-2_x_y.lock");

    // In each space: the system's ports, a simulated machine's, and the program's own.
    for (const std::optional<std::string>& space :
         {std::optional<std::string>("usb"), std::optional<std::string>("sim-bench"),
          std::optional<std::string>()}) {
        SCOPED_TRACE(space.value_or("own"));
        line::PortLock first;
        line::PortLock second;
        line::PortLock other_port;
        line::PortLock other_space;
        ASSERT_EQ(first.TryAcquire("1-2", space), line::PortLock::Result::Acquired)
            << first.Error();
        EXPECT_EQ(second.TryAcquire("1-2", space), line::PortLock::Result::Busy);
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(other_port.TryAcquire("1-3", space), line::PortLock::Result::Acquired);
        EXPECT_EQ(other_space.TryAcquire("1-2", space ? std::optional<std::string>("sim-x")
                                                      : std::optional<std::string>("usb")),
                  line::PortLock::Result::Acquired);
        first.Release();
        EXPECT_EQ(second.TryAcquire("1-2", space), line::PortLock::Result::Acquired);
    }
    // Files for the named spaces only: simulated chips of no named machine are the program's
    // own, locked within it.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "kestrun")) {
        files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, (std::set<std::string>{"sim-bench-port-1-2.lock", "sim-bench-port-1-3.lock",
                                            "sim-x-port-1-2.lock", "usb-port-1-2.lock",
                                            "usb-port-1-3.lock"}));
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kestrun::testing
