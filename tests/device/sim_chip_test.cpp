// SPDX-License-Identifier: Apache-2.0
// The simulated chip's own rules, request by request: what a real chip would refuse, it refuses.
#include <gtest/gtest.h>

#include "device/chip_link.h"
#include "device/survey.h"
#include "sim/sim_chip.h"
#include "sim_fixture.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

// One simulated chip driven report by report.
struct Driver {
    explicit Driver(SimMode mode, bool set_up = true) : chip(Config(mode)) {
        if (set_up && mode == SimMode::Upgrade) {
            SetUp();
        }
    }
    static SimChipConfig Config(SimMode mode) {
        SimChipConfig config;
        config.mode = mode;
        return config;
    }

    bool Set(const Bytes& report) {
        std::optional<SimChip::Restart> ignored;
        return chip.OnSet(report, ignored);
    }
    // Fetches under `id`; the answer, or nothing when the get-feature request fails.
    std::optional<Bytes> Get(std::uint8_t id) {
        Bytes report(kCommandReportSize, 0);
        report[0] = id;
        if (!chip.OnGet(report)) {
            return std::nullopt;
        }
        return report;
    }

    // The seven flash-access set-up writes (a fresh chip: B0 = 0C, A0 = 01, F01F = 8C),
    // leaving out write `skip` or writing `wrong` instead of its value.
    static std::vector<Bytes> SetUpWrites() {
        return {
            {0x00, 0xB6, 0xF0, 0x51, 0x00, 0x01, 0, 0, 0}, {0x00, 0xC6, 0xB0, 0x08, 0, 0, 0, 0, 0},
            {0x00, 0xC6, 0xA0, 0x05, 0, 0, 0, 0, 0},       {0x00, 0xC6, 0xC7, 0xD1, 0, 0, 0, 0, 0},
            {0x00, 0xC6, 0xC8, 0xC0, 0, 0, 0, 0, 0},       {0x00, 0xC6, 0xCA, 0x00, 0, 0, 0, 0, 0},
            {0x00, 0xB6, 0xF0, 0x1F, 0x1C, 0x01, 0, 0, 0},
        };
    }
    void SetUp() {
        for (const Bytes& write : SetUpWrites()) {
            ASSERT_TRUE(Set(write));
        }
    }

    SimChip chip;
};

TEST(SimChipTest, EveryCommandChecksItsConstantOperands) {
    struct Case {
        SimMode mode;
        Bytes report;
        bool accepted;
    };
    const Case cases[] = {
        // 0xB5: byte 4 zero; byte 5 0x01 under either id, 0x00 under id 1 only (the probe).
        {SimMode::Upgrade, {0x00, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}, true},
        {SimMode::Upgrade, {0x00, 0xB5, 0xFF, 0x01, 0x00, 0x00, 0, 0, 0}, false},
        {SimMode::Upgrade, {0x00, 0xB5, 0xFF, 0x01, 0x00, 0x02, 0, 0, 0}, false},
        {SimMode::Upgrade, {0x00, 0xB5, 0xFF, 0x01, 0x07, 0x01, 0, 0, 0}, false},
        {SimMode::Upgrade, {0x00, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 9}, false},
        {SimMode::Updater, {0x01, 0xB5, 0xFF, 0x01, 0x00, 0x00, 0, 0, 0}, true},
        {SimMode::Updater, {0x01, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}, true},
        // 0xB6 and the register commands.
        {SimMode::Upgrade, {0x00, 0xB6, 0xF0, 0x51, 0x00, 0x00, 0, 0, 0}, false},
        {SimMode::Upgrade, {0x00, 0xC5, 0xB0, 0x01, 0, 0, 0, 0, 0}, false},
        {SimMode::Upgrade, {0x00, 0xC6, 0xC7, 0xD1, 0x01, 0, 0, 0, 0}, false},
        // 0xF4: every operand zero.
        {SimMode::Upgrade, {0x01, 0xF4, 0, 0, 0, 0, 0, 0, 0}, true},
        {SimMode::Upgrade, {0x01, 0xF4, 0, 0, 0, 0, 0x12, 0x34, 0x56}, false},
        // 0xFC: byte 2 = 0x01.
        {SimMode::Firmware, {0x00, 0xFC, 0x01, 0, 0, 0, 0, 0, 0}, true},
        {SimMode::Firmware, {0x00, 0xFC, 0x00, 0, 0, 0, 0, 0, 0}, false},
        // 0xFB: the address, nothing after it.
        {SimMode::Upgrade, {0x00, 0xFB, 0x00, 0x10, 0x00, 0, 0, 0, 0}, true},
        {SimMode::Upgrade, {0x00, 0xFB, 0x00, 0x10, 0x00, 0x01, 0, 0, 0}, false},
        // 0xF8 and 0xF7 headers: byte 2 = 0x01, byte 8 zero; requests byte 2 = 0x00.
        {SimMode::Upgrade, {0x00, 0xF8, 0x01, 0, 0, 0, 0, 6, 0x01}, false},
        {SimMode::Upgrade, {0x00, 0xF8, 0x02, 0, 0, 0, 0, 6, 0}, false},
        {SimMode::Upgrade, {0x00, 0xF7, 0x01, 0, 0, 0, 0, 8, 0x01}, false},
        // 0xFF: byte 2 = 0xFF (anything else must not erase the chip).
        {SimMode::Updater, {0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, true},
        {SimMode::Updater, {0x01, 0xFF, 0x00, 0, 0, 0, 0, 0, 0}, false},
        // 0xFD: byte 2 = 0xFD.
        {SimMode::Updater, {0x01, 0xFD, 0xFD, 0, 0, 0, 0, 0, 0}, true},
        {SimMode::Updater, {0x01, 0xFD, 0x00, 0, 0, 0, 0, 0, 0}, false},
        // 0xE7: byte 8 zero.
        {SimMode::Updater, {0x01, 0xE7, 0, 0, 0, 0, 0x10, 0, 0}, true},
        {SimMode::Updater, {0x01, 0xE7, 0, 0, 0, 0, 0x10, 0, 0x01}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.report));
        Driver d(c.mode);
        const std::vector<std::uint8_t> flash = d.chip.flash();
        EXPECT_EQ(d.Set(c.report), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(d.chip.flash(), flash);  // a refused request changes nothing
            EXPECT_FALSE(d.Get(c.report[0]));
        }
    }
}

TEST(SimChipTest, ReadRequestsFollowTheirBlockHeader) {
    struct Case {
        const char* name;
        bool header;
        Bytes request;
        bool answered;
    };
    // Header: block at 0x000100 of 12 bytes.
    const Case cases[] = {
        {"no header", false, {0x00, 0xF7, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0}, false},
        {"offset 0", true, {0x00, 0xF7, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0}, true},
        {"offset 8", true, {0x00, 0xF7, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0}, true},
        {"beyond the count", true, {0x00, 0xF7, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 0}, false},
        {"other address", true, {0x00, 0xF7, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d(SimMode::Upgrade);
        if (c.header) {
            ASSERT_TRUE(d.Set({0x00, 0xF7, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0C, 0}));
        }
        EXPECT_EQ(d.Set(c.request), c.answered);
        const std::optional<Bytes> answer = d.Get(0x00);
        ASSERT_EQ(answer.has_value(), c.answered);
        if (c.answered) {
            const std::size_t at = 0x100 + c.request[7];
            EXPECT_TRUE(
                std::equal(answer->begin() + 1, answer->end(), d.chip.flash().begin() + at));
        }
    }
}

TEST(SimChipTest, ARefusedRequestLeavesNothingToFetch) {
    Driver d(SimMode::Upgrade);
    ASSERT_TRUE(d.Set({0x00, 0xB5, 0xFF, 0x00, 0x00, 0x01, 0, 0, 0}));
    ASSERT_TRUE(d.Get(0x00));
    EXPECT_EQ((*d.Get(0x00))[4], 0xA7);  // fetched again: still the answer
    EXPECT_FALSE(d.Set({0x00, 0xB5, 0xFF, 0x01, 0x00, 0x05, 0, 0, 0}));
    EXPECT_FALSE(d.Get(0x00));
    // A write answers nothing either.
    ASSERT_TRUE(d.Set({0x00, 0xC5, 0xB0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(d.Set({0x00, 0xC6, 0xC8, 0xC0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(d.Get(0x00));
}

TEST(SimChipTest, TheUpdaterCheckFindsTheSignatureOnlyInTheUpdater) {
    // 0xB5 for 0xFF01 under id 1 with byte 5 = 0x00, on chips that take id 1: the answer (byte
    // 3) is 0x13 only from the updater.
    for (const auto& [mode, answer] :
         {std::pair{SimMode::Updater, 0x13}, std::pair{SimMode::Upgrade, 0x00},
          std::pair{SimMode::Firmware, 0x00}}) {
        SimChipConfig config = Driver::Config(mode);
        config.id1_only = true;
        SimChip chip(config);
        std::optional<SimChip::Restart> restart;
        ASSERT_TRUE(chip.OnSet(Bytes{0x01, 0xB5, 0xFF, 0x01, 0x00, 0x00, 0, 0, 0}, restart));
        Bytes report(kCommandReportSize, 0);
        report[0] = 0x01;
        ASSERT_TRUE(chip.OnGet(report));
        EXPECT_EQ(report[3], answer);
        // An ordinary read of the same byte (byte 5 = 0x01) finds the identification byte.
        ASSERT_TRUE(chip.OnSet(Bytes{0x01, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}, restart));
        ASSERT_TRUE(chip.OnGet(report));
        EXPECT_EQ(report[3], 0x13);
    }
}

TEST(SimChipTest, UpgradeModeTakesFlashCommandsOnlyAfterTheSevenSetUpWrites) {
    const std::vector<Bytes> flash_commands = {
        {0x01, 0xF4, 0, 0, 0, 0, 0, 0, 0},
        {0x00, 0xFB, 0x00, 0x20, 0x00, 0, 0, 0, 0},
        {0x00, 0xF8, 0x01, 0x00, 0x20, 0x00, 0x00, 0x06, 0},
        {0x00, 0xF7, 0x01, 0x00, 0x20, 0x00, 0x00, 0x08, 0},
    };
    const std::vector<Bytes> writes = Driver::SetUpWrites();
    // Each of the seven left out, or made with a wrong value; then all seven.
    for (std::size_t skip = 0; skip <= writes.size(); ++skip) {
        for (bool wrong : {false, true}) {
            if (skip == writes.size() && wrong) {
                continue;
            }
            SCOPED_TRACE(::testing::Message()
                         << "write " << skip << (wrong ? " wrong" : " left out"));
            Driver d(SimMode::Upgrade, false);
            for (std::size_t i = 0; i < writes.size(); ++i) {
                Bytes write = writes[i];
                if (i == skip && !wrong) {
                    continue;
                }
                if (i == skip) {
                    write[write[1] == 0xB6 ? 4 : 3] ^= 0x40;
                }
                ASSERT_TRUE(d.Set(write));
            }
            for (const Bytes& command : flash_commands) {
                EXPECT_EQ(d.Set(command), skip == writes.size())
                    << ::testing::PrintToString(command);
            }
        }
    }

    // The set-up holds until the chip restarts; a firmware chip's 0xF4 needs none.
    Driver d(SimMode::Upgrade);
    d.chip.Rebooted(SimMode::Upgrade);
    EXPECT_FALSE(d.Set(flash_commands[0]));
    Driver firmware(SimMode::Firmware);
    EXPECT_TRUE(firmware.Set(flash_commands[0]));
}

// The chips of the restarting= settings, against the survey and ReattachChip.
using RestartingTest = SimFixture;

TEST_F(RestartingTest, AChipAnsweringOtherThan0x13AfterTheSwitchStopsTheSurvey) {
    SimChipConfig config = Chip(SimMode::Firmware);
    config.restarting = SimRestarting::Other;
    bus.AddChip(config);
    const SurveyResult result = DeviceSurvey(state);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(state.ModeSwitchPending, 1u);
    // The check after 0xFC was accepted and answered 0x00.
    const std::vector<SimExchange> record = bus.Record();
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[record.size() - 2].bytes,
              (Bytes{0x00, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}));
    EXPECT_TRUE(record.back().ok);
    EXPECT_EQ(record.back().bytes[4], 0x00);

    clock.Advance(1s);
    EXPECT_TRUE(DeviceSurvey(state).complete);
    EXPECT_EQ(bus.ModeOf(0), SimMode::Upgrade);
}

TEST_F(RestartingTest, AChipStillAnsweringAfterARestartIsFoundAgainOnceItHasLeft) {
    SimChipConfig config = Chip(SimMode::Upgrade);
    config.restarting = SimRestarting::Answering;
    config.leave_delay = 350ms;
    bus.AddChip(config);
    ASSERT_EQ(List(), 1);
    state.SelectedDevice = 0;
    const std::string old_path = bus.PathOf(0);
    state.ChipLink.OpenChip(old_path);
    state.ChipLink.WriteMemoryByte(0xFFFF, 0x01);
    bus.ClearRecord();

    EXPECT_EQ(ReattachChip(state), 1);
    EXPECT_NE(state.DeviceSlots[0].Path, old_path);
    // The first attempts still found the chip: its probe was answered after the restart
    // command.
    const std::vector<SimExchange> record = bus.Record();
    EXPECT_GE(
        std::count_if(record.begin(), record.end(),
                      [](const SimExchange& e) { return e.dir == SimExchange::Dir::Get && e.ok; }),
        3 * 4 + 3);  // four attempts while it stayed, one after it came back
}

}  // namespace
}  // namespace kestrun::testing
