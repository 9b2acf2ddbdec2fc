// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "device/survey.h"
#include "sim_fixture.h"
#include "text/strings.h"

namespace kestrun::testing {
namespace {

using SurveyTest = SimFixture;
using namespace std::chrono_literals;

// Runs the survey of attached chips on a simulated bus and clock, and checks the text line each
// chip gets, the slots that are filled and the flag for a mode switch still to be done. Each
// survey test plugs in simulated devices, calls DeviceSurvey() on the fixture's state and compares
// both the result and what was left in that state. A chip that restarts ends a survey early, and a
// second one, after the clock has moved on, completes it.
TEST(FlashLineTest, FormatsBySize) {
    struct Case {
        int position;
        std::uint32_t size;
        const char* line;
    };
    // The unit changes just above 1024 KB: 1048576 bytes still reads 1024 KB, one byte more reads
    // 1.0 MB. Size 0 gives XX, while 1 byte divides down to 0 KB. The number is the position plus
    // one, padded to two digits.
    for (Case c :
         {Case{0, 0, "01 - Flash：XX MB"}, Case{0, 512 * 1024, "01 - Flash：512 KB"},
          Case{1, 1024 * 1024, "02 - Flash：1024 KB"},
          Case{2, 1024 * 1024 + 1, "03 - Flash：1.0 MB"},
          Case{8, 3 * 512 * 1024, "09 - Flash：1.5 MB"},
          Case{9, 2 * 1024 * 1024, "10 - Flash：2.0 MB"}, Case{0, 1, "01 - Flash：0 KB"}}) {
        EXPECT_EQ(FormatFlashLine(c.position, c.size), c.line);
    }
}

TEST_F(SurveyTest, NoChipKeepsModeSwitchPending) {
    bus.AddKeyboard();
    // Both flags start set, so that a cleared flag can be told from one left alone.
    state.ModeSwitchPending = 1;
    state.ChipLink.Connected = 1;
    const SurveyResult result = DeviceSurvey(state);
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.count, 0);
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(state.ChipLink.Connected, 0u);
    EXPECT_EQ(state.ModeSwitchPending, 1u);
}

TEST_F(SurveyTest, ListsAChipInUpgradeModeWithItsFlashSize) {
    SimChipConfig config = Chip(SimMode::Upgrade);
    config.flash_size = 2 * 1024 * 1024;
    bus.AddChip(config);
    for (Language language : {Language::English, Language::Chinese}) {
        SetLanguage(language);
        const SurveyResult result = DeviceSurvey(state);
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(result.lines, std::vector<std::string>{language == Language::English
                                                             ? "Device01 - Flash：2.0 MB"
                                                             : "设备01 - Flash：2.0 MB"});
    }
    // The loop ends on Chinese, and the other tests here compare against English lines.
    SetLanguage(Language::English);
    EXPECT_EQ(state.ChipLink.Connected, 1u);
    EXPECT_EQ(state.ModeSwitchPending, 0u);
    EXPECT_EQ(state.DeviceSlots[0].Path, bus.PathOf(0));
    EXPECT_EQ(state.DeviceSlots[0].InUse, 1u);
    EXPECT_EQ(bus.ModeOf(0), SimMode::Upgrade);
}

TEST_F(SurveyTest, ChipThatRestartsStopsTheSurveyUntilItIsBack) {
    // Found first, this chip takes the mode switch and leaves the bus, which ends the first
    // survey.
    bus.AddChip(Chip(SimMode::Firmware));
    bus.AddChip(Chip(SimMode::Upgrade));
    state.ChipLink.Connected = 1;  // from an earlier survey
    SurveyResult result = DeviceSurvey(state);
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.lines.empty());  // the second chip is not handled by this survey
    EXPECT_EQ(state.ModeSwitchPending, 1u);
    EXPECT_EQ(state.ChipLink.Connected, 1u);  // left as it was
    // The check after 0xFC goes under report id 0 only: no retry under id 1.
    for (const Bytes& set : Sets()) {
        EXPECT_NE(set, (Bytes{0x01, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}));
    }

    clock.Advance(1s);  // the chip leaves and returns in upgrade mode
    result = DeviceSurvey(state);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(state.ModeSwitchPending, 0u);
    EXPECT_EQ(bus.ModeOf(0), SimMode::Upgrade);
    // The returned chip is listed after the one that stayed.
    EXPECT_EQ(state.DeviceSlots[0].Path, bus.PathOf(1));
    EXPECT_EQ(state.DeviceSlots[1].Path, bus.PathOf(0));
}

TEST_F(SurveyTest, RefusedCommandsStillListTheChip) {
    bus.AddChip(Chip(SimMode::Updater));  // refuses 0xFC under id 0
    SimChipConfig no_size = Chip(SimMode::Upgrade);
    // The first 0xF4 request is refused, so no size is known and the line shows XX.
    no_size.set_faults = {{0xF4, 1}};
    bus.AddChip(no_size);
    const SurveyResult result = DeviceSurvey(state);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"Device01 - Flash：512 KB", "Device02 - Flash：XX MB"}));
    EXPECT_EQ(state.ModeSwitchPending, 0u);
}

TEST_F(SurveyTest, FailedFetchOfTheCheckGoesOnToTheFlashSize) {
    SimChipConfig config = Chip(SimMode::Upgrade);
    // Three identification reads, the 0xF01F read, then the 0xFF01 check's answer fails.
    config.get_faults = {{0xB5, 5}};
    bus.AddChip(config);
    // Set beforehand, so that the 0 expected below shows the survey cleared it even without an
    // answer to the check.
    state.ModeSwitchPending = 1;
    const SurveyResult result = DeviceSurvey(state);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.lines, std::vector<std::string>{"Device01 - Flash：512 KB"});
    EXPECT_EQ(state.ModeSwitchPending, 0u);
    EXPECT_EQ(state.ChipLink.Connected, 1u);
}

TEST_F(SurveyTest, SendsTheModeSwitchAndCheckAsLaidOut) {
    bus.AddChip(Chip(SimMode::Upgrade));
    // The requests of this enumeration are dropped with the record, so index 0 below is the
    // survey's own first request.
    state.ChipLink.EnumerateChips();
    bus.ClearRecord();
    const auto start = clock.Now();
    DeviceSurvey(state);
    const auto sets = Sets();
    // After the enumeration's three probes: 0xF01F read and write, 0xFC, the 0xFF01 check.
    ASSERT_GE(sets.size(), 7u);
    // Byte 0 is the report id, byte 1 the command, bytes 2 and 3 the address with its high byte
    // first: 0xF0, 0x1F is 0xF01F.
    EXPECT_EQ(sets[3], (Bytes{0x00, 0xB5, 0xF0, 0x1F, 0x00, 0x01, 0, 0, 0}));
    EXPECT_EQ(sets[4], (Bytes{0x00, 0xB6, 0xF0, 0x1F, 0x1C, 0x01, 0, 0, 0}));
    EXPECT_EQ(sets[5], (Bytes{0x00, 0xFC, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sets[6], (Bytes{0x00, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}));
    EXPECT_EQ(clock.Now() - start, 200ms);
}

TEST_F(SurveyTest, DoesNothingDuringAnUpgrade) {
    bus.AddChip(Chip(SimMode::Upgrade));
    state.UpgradeBusy = 1;
    // With one chip attached a survey would count 1, so a surviving 7 shows that the count was not
    // written.
    state.DeviceCount = 7;
    const SurveyResult result = DeviceSurvey(state);
    EXPECT_FALSE(result.ran);
    EXPECT_EQ(state.DeviceCount, 7);
    EXPECT_TRUE(bus.Record().empty());
}

}  // namespace
}  // namespace kestrun::testing
