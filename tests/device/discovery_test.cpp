// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace kestrun::testing {
namespace {

using DiscoveryTest = SimFixture;
using namespace std::chrono_literals;

TEST_F(DiscoveryTest, NoInterfacesLeavesPathsUntouched) {
    state.ChipLink.Paths[0] = "earlier";
    EXPECT_EQ(state.ChipLink.EnumerateChips(), 0);
    EXPECT_EQ(state.ChipLink.Paths[0], "earlier");
}

TEST_F(DiscoveryTest, AcceptsOnlyTheIdentificationBytesOfSupportedChips) {
    struct Case {
        std::array<std::uint8_t, 3> id;
        bool id1_only;
        bool accepted;
    };
    const Case cases[] = {
        {{0xA7, 0x13, 0x0A}, false, true},  {{0xB7, 0x13, 0x0A}, false, true},
        {{0xA7, 0x13, 0x0B}, false, false}, {{0xC7, 0x13, 0x0A}, false, false},
        {{0xA7, 0x12, 0x0A}, false, false}, {{0xB7, 0x13, 0x0A}, true, true},
    };
    std::vector<std::string> expected;
    bus.AddKeyboard();
    for (const Case& c : cases) {
        SimChipConfig config = Chip();
        config.id = c.id;
        config.id1_only = c.id1_only;
        const int device = bus.AddChip(config);
        if (c.accepted) {
            expected.push_back(bus.PathOf(device));
        }
    }
    const std::uint8_t count = state.ChipLink.EnumerateChips();
    EXPECT_EQ(std::vector<std::string>(state.ChipLink.Paths.begin(),
                                       state.ChipLink.Paths.begin() + count),
              expected);
}

TEST_F(DiscoveryTest, SkipsInterfacesWhoseAttributesCannotBeRead) {
    SimChipConfig config = Chip();
    config.attributes = false;  // would answer the probe like any chip
    const int hidden = bus.AddChip(config);
    const int chip = bus.AddChip(Chip());
    ASSERT_EQ(state.ChipLink.EnumerateChips(), 1);
    EXPECT_EQ(state.ChipLink.Paths[0], bus.PathOf(chip));
    for (const SimExchange& e : bus.Record()) {
        EXPECT_NE(e.device, hidden);  // never probed
    }
}

TEST_F(DiscoveryTest, RemovingTheFirstChipMovesTheSecondToIndexZero) {
    bus.AddChip(Chip());
    bus.AddChip(Chip(SimMode::Firmware));
    ASSERT_EQ(state.ChipLink.EnumerateChips(), 2);
    EXPECT_EQ(state.ChipLink.Paths[0], bus.PathOf(0));
    EXPECT_EQ(state.ChipLink.Paths[1], bus.PathOf(1));
    bus.Unplug(0);
    ASSERT_EQ(state.ChipLink.EnumerateChips(), 1);
    EXPECT_EQ(state.ChipLink.Paths[0], bus.PathOf(1));
}

TEST_F(DiscoveryTest, ListsAtMost255Chips) {
    SimChipConfig config = Chip();
    config.flash_size = 4096;
    for (int i = 0; i < 255; ++i) {
        bus.AddChip(config);
    }
    EXPECT_EQ(state.ChipLink.EnumerateChips(), 255);
    EXPECT_FALSE(state.ChipLink.ListFull);
    for (int i = 0; i < 2; ++i) {
        bus.AddChip(config);
    }
    EXPECT_EQ(state.ChipLink.EnumerateChips(), 255);
    EXPECT_EQ(state.ChipLink.Paths[254], bus.PathOf(254));
    EXPECT_TRUE(state.ChipLink.ListFull);  // said, so that nobody takes 255 for all
}

TEST_F(DiscoveryTest, OpenChipOnAVanishedPathLeavesNoHandle) {
    bus.AddChip(Chip());
    const std::string path = bus.PathOf(0);
    state.ChipLink.OpenChip(path);
    ASSERT_NE(state.ChipLink.Handle, nullptr);
    bus.Unplug(0);
    EXPECT_EQ(state.ChipLink.ReadMemoryByte(0xFF00), 0);  // the old handle is dead
    state.ChipLink.OpenChip(path);
    EXPECT_EQ(state.ChipLink.Handle, nullptr);
    EXPECT_EQ(state.ChipLink.ReadRegister(0xB0), 0xFF);
}

// Tells the open chip to restart through the memory writes of the restart sequence.
void Restart(ChipLink& link) {
    link.WriteMemoryByte(0xFF12, 0);
    link.WriteMemoryByte(0xFF11, 0);
    link.WriteMemoryByte(0xFF13, 0);
    link.WriteMemoryByte(0xFFFF, 1);
}

// Lists the chips found now in the slots, as the survey does (without its commands).
std::uint8_t ListChips(DeviceState& state) {
    const std::uint8_t count = state.ChipLink.EnumerateChips();
    state.DeviceCount = count;
    for (std::size_t i = 0; i < count; ++i) {
        state.DeviceSlots[i] = DeviceSlot{1, state.ChipLink.Paths[i], {}, 0};
    }
    return count;
}

// The same bus without its ports: what ReattachChip sees of a bus that cannot tell them.
class PortlessBus final : public HidBus {
  public:
    explicit PortlessBus(HidBus& inner) : inner_(inner) {}
    std::vector<std::string> Enumerate() override { return inner_.Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override {
        return inner_.Open(path, mode);
    }
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return inner_.Subscribe(std::move(wake));
    }

  private:
    HidBus& inner_;
};

struct ReattachCase {
    const char* name;
    bool never_leave;
    SimReturn return_rule;
    int expected;
};

class ReattachTest : public ::testing::TestWithParam<ReattachCase> {};

// By port where the bus knows ports, by the count of chips where it does not: the chip is
// found again, and an unrelated chip that stays attached is never taken. By port, also when
// the program was stopped for a while right after the restart command (1 s, 5 s), so that the
// chip had left and was back before the first look.
TEST_P(ReattachTest, FindsTheRestartedChipAgain) {
    const ReattachCase& c = GetParam();
    for (const auto stall : {0ms, 1000ms, 5000ms}) {
        for (const bool ports : {true, false}) {
            if (!ports && stall != 0ms) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << (ports ? "by port" : "by count") << ", stopped "
                                              << stall.count() << " ms");
            ManualClock clock;
            SimBus bus(clock, false);
            PortlessBus portless(bus);
            DeviceState state(ports ? static_cast<HidBus&>(bus) : portless, clock);
            bus.AddChip(SimFixture::Chip());  // an unrelated chip that stays attached
            SimChipConfig config = SimFixture::Chip();
            config.never_leave = c.never_leave;
            config.return_rule = c.return_rule;
            bus.AddChip(config);
            ASSERT_EQ(ListChips(state), 2);
            state.SelectedDevice = 1;
            const std::string unrelated = state.DeviceSlots[0].Path;
            const std::string old_path = state.DeviceSlots[1].Path;
            state.ChipLink.OpenChip(old_path);
            Restart(state.ChipLink);
            clock.Advance(stall);

            const auto start = clock.Now();
            EXPECT_EQ(ReattachChip(state), c.expected);
            // About 1.9 s to leave and 19.9 s to come back at most.
            EXPECT_LE(clock.Now() - start, (19 + 199) * 100ms);
            EXPECT_EQ(state.DeviceSlots[0].Path, unrelated);
            EXPECT_EQ(state.DeviceSlots[0].InUse, 1u);
            if (c.expected == 1) {
                EXPECT_EQ(state.DeviceSlots[1].Path, bus.PathOf(1));
                EXPECT_EQ(state.DeviceSlots[1].InUse, 1u);
                EXPECT_EQ(state.DeviceSlots[1].Path == old_path,
                          c.return_rule == SimReturn::SamePath);
                EXPECT_EQ(state.DeviceCount, 2);
                EXPECT_EQ(state.ChipLink.ReadMemoryByte(0xFF01), 0x13);  // open on it again
            } else {
                EXPECT_EQ(state.DeviceSlots[1].Path, old_path);
                EXPECT_EQ(state.DeviceSlots[1].InUse, c.never_leave ? 1u : 0u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReattachTest,
                         ::testing::Values(ReattachCase{"NewPath", false, SimReturn::NewPath, 1},
                                           ReattachCase{"SamePath", false, SimReturn::SamePath, 1},
                                           ReattachCase{"NeverLeaves", true, SimReturn::NewPath, 0},
                                           ReattachCase{"NeverReturns", false, SimReturn::Never,
                                                        0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, ReattachGivesUpAfterNineteenAndOneHundredNinetyNineAttempts) {
    SimChipConfig config = Chip();
    config.never_leave = true;
    bus.AddChip(config);
    List();
    state.ChipLink.OpenChip(bus.PathOf(0));
    bus.ClearRecord();
    EXPECT_EQ(ReattachChip(state), 0);
    // Each enumeration probes the one chip with three reads (a set and a get each).
    EXPECT_EQ(bus.Record().size(), 19u * 6);

    config.never_leave = false;
    config.return_rule = SimReturn::Never;
    bus.AddChip(config);
    bus.Unplug(0);
    List();
    state.SelectedDevice = 0;
    state.ChipLink.OpenChip(bus.PathOf(1));
    Restart(state.ChipLink);
    bus.ClearRecord();
    const auto start = clock.Now();
    EXPECT_EQ(ReattachChip(state), 0);
    // The chip leaves the bus 150 ms after the command: two attempts still find its port
    // taken; then 199 attempts to come back, 100 ms apart.
    EXPECT_EQ(clock.Now() - start, 2 * 100ms + 199 * 100ms);
}

// A chip plugged in on another port while the selected one restarts is never taken for it:
// neither when it arrives the moment the chip leaves (a drop in the count of chips would not
// be seen) nor while the chip is away (its path would be new).
TEST_F(DiscoveryTest, ReattachNeverTakesAChipOnAnotherPort) {
    for (const bool at_leave : {true, false}) {
        SCOPED_TRACE(at_leave ? "plugged as the chip leaves" : "plugged while it is away");
        ManualClock clock;
        SimBus bus(clock, false);
        DeviceState state(bus, clock);
        const int chip = bus.AddChip(Chip());
        if (at_leave) {
            bus.PlugOnRestart(Chip(), chip, 1);
        } else {
            bus.PlugLater(Chip(), 200ms);  // the chip is away from 150 to 450 ms
        }
        ASSERT_EQ(ListChips(state), 1);
        state.SelectedDevice = 0;
        state.ChipLink.OpenChip(state.DeviceSlots[0].Path);
        Restart(state.ChipLink);

        ASSERT_EQ(ReattachChip(state), 1);
        EXPECT_EQ(state.DeviceSlots[0].Path, bus.PathOf(chip));
        EXPECT_EQ(bus.DeviceCount(), 2);
        EXPECT_EQ(state.DeviceCount, 2);
        EXPECT_NE(state.DeviceSlots[0].Path, bus.PathOf(1));
    }
}

}  // namespace
}  // namespace kestrun::testing
