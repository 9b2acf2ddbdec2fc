// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "image/updater_image.h"
#include "upgrade/pretreatment.h"
#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

using PretreatmentTest = UpgradeFixture;

// Runs the step that writes the updater into a chip, and the probe that decides whether that step
// is needed, on simulated chips, and compares the recorded HID exchanges, the view's log and bars
// and the resulting flash with exact values. Expected reports are built by this helper, which pads
// with zeros to the nine bytes that the fixture's Sets also filters on. The direct tests survey
// the bus, open the chip's link and clear the record before the step, so that only its own traffic
// is counted. The parameterised test goes through a whole run instead, on a bus that does not say
// it is simulated.
Bytes Report(std::initializer_list<std::uint8_t> bytes) {
    Bytes r(bytes);
    r.resize(9, 0);
    return r;
}

TEST_F(PretreatmentTest, WritesChecksAndRestartsForTheEmbeddedUpdater) {
    const int chip = bus.AddChip(Chip(SimMode::Upgrade));
    ASSERT_EQ(Survey(state), 1);
    state.ChipLink.OpenChip(state.DeviceSlots[0].Path);
    // Copied now, because the slot gets a new path once the restarted chip is back.
    const std::string old_path = state.DeviceSlots[0].Path;
    bus.ClearRecord();

    const UpdaterImage updater = StandInUpdater();
    ASSERT_EQ(updater.Bytes.size(), 25363u);
    EXPECT_TRUE(RunPretreatment(state, view, updater));

    // The flash access set-up, then the first sector erase under id 0.
    std::vector<Bytes> sets;
    for (const SimExchange& e : bus.Record()) {
        if (e.dir == SimExchange::Dir::Set) {
            sets.push_back(e.bytes);
        }
    }
    // Stops the test here if there are too few reports, as the range below would otherwise run
    // past the end of the vector.
    ASSERT_GT(sets.size(), 11u);
    EXPECT_EQ(std::vector<Bytes>(sets.begin(), sets.begin() + 11),
              (std::vector<Bytes>{
                  Report({0x00, 0xB6, 0xF0, 0x51, 0x00, 0x01}),
                  Report({0x00, 0xC5, 0xB0}),
                  Report({0x00, 0xC6, 0xB0, 0x08}),  // 0x0C with bit 2 cleared
                  Report({0x00, 0xC5, 0xA0}),
                  Report({0x00, 0xC6, 0xA0, 0x05}),  // 0x01 with bit 2 set
                  Report({0x00, 0xC6, 0xC7, 0xD1}),
                  Report({0x00, 0xC6, 0xC8, 0xC0}),
                  Report({0x00, 0xC6, 0xCA, 0x00}),
                  Report({0x00, 0xB5, 0xF0, 0x1F, 0x00, 0x01}),
                  Report({0x00, 0xB6, 0xF0, 0x1F, 0x1C, 0x01}),  // (0x8C & 0x6F) | 0x10
                  Report({0x00, 0xFB, 0x00, 0x00, 0x00}),
              }));

    // 7 sector erases under id 0.
    std::vector<Bytes> erases;
    // Sector k starts at k * 4096, and the address goes out high byte first, so its middle byte is
    // k << 4: sector 6 is at 0x006000. The cast is needed because the shift yields an int, which a
    // braced list of bytes does not accept.
    for (std::uint8_t k = 0; k < 7; ++k) {
        erases.push_back(Report({0x00, 0xFB, 0x00, static_cast<std::uint8_t>(k << 4), 0x00}));
    }
    EXPECT_EQ(Sets(0xFB), erases);

    // 7 blocks: six of 4096 bytes and one of 787, six data bytes a report.
    std::vector<Bytes> headers, data;
    // Byte 2 tells the two kinds of 0xF8 report apart: 0x01 announces a block with its address and
    // length, other values carry its data.
    for (const Bytes& r : Sets(0xF8)) {
        (r[2] == 0x01 ? headers : data).push_back(r);
    }
    ASSERT_EQ(headers.size(), 7u);
    EXPECT_EQ(headers[0], Report({0x00, 0xF8, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00}));
    // The last block starts at 6 * 4096 = 0x006000 and holds 25363 - 24576 = 787 = 0x0313 bytes.
    EXPECT_EQ(headers[6], Report({0x00, 0xF8, 0x01, 0x00, 0x60, 0x00, 0x03, 0x13}));
    // A partly filled report counts as a whole one: 4096 / 6 rounds up to 683 and 787 / 6 to 132.
    EXPECT_EQ(data.size(), 6u * 683u + 132u);

    // 7 read-back chunks with 3171 read requests, each answered.
    std::vector<Bytes> read_headers, requests;
    for (const Bytes& r : Sets(0xF7)) {
        (r[2] == 0x01 ? read_headers : requests).push_back(r);
    }
    EXPECT_EQ(read_headers.size(), 7u);
    // A request covers eight bytes: six chunks of 512 requests and a last one of 99 (787 / 8
    // rounded up) give 3171.
    ASSERT_EQ(requests.size(), 3171u);
    EXPECT_EQ(Gets(0xF7), 3171u);
    // The address is that of the chunk, 0x006000, followed by the offset within it: 98 * 8 = 784 =
    // 0x0310, where the last three bytes are.
    EXPECT_EQ(requests.back(), Report({0x00, 0xF7, 0x00, 0x00, 0x60, 0x00, 0x03, 0x10}));

    // Two restarts (FF11 0, then 1), each after two reads of FFFE; then ReadFlashSize once.
    std::vector<Bytes> restart_writes;
    // Only accepted writes count, so a refused attempt that is repeated does not show up twice.
    // Pairs are the low address byte and the value written.
    for (const Bytes& r : Sets(0xB6, true)) {
        if (r[2] == 0xFF) {
            restart_writes.push_back({r[3], r[4]});
        }
    }
    EXPECT_EQ(restart_writes, (std::vector<Bytes>{{0x12, 0},
                                                  {0x11, 0},
                                                  {0x13, 0},
                                                  {0xFF, 1},
                                                  {0x12, 0},
                                                  {0x11, 1},
                                                  {0x13, 0},
                                                  {0xFF, 1}}));
    std::size_t fffe_reads = 0;
    for (const Bytes& r : Sets(0xB5, true)) {
        fffe_reads += r[2] == 0xFF && r[3] == 0xFE;
    }
    EXPECT_EQ(fffe_reads, 4u);
    EXPECT_EQ(sets.back(), Report({0x01, 0xF4}));
    EXPECT_EQ(Sets(0xF4).size(), 1u);

    // Erasing fills the bar to 20, programming to 70 and reading back to 100, each share rounded
    // down. After one of seven sectors it is 20 / 7 = 2; after the first block 20 + 50 * 4096 /
    // 25363 = 28; after the first chunk 70 + 30 * 4096 / 25363 = 74.
    EXPECT_EQ(view.Bars(), (std::vector<int>{0,  2,  5,  8,  11, 14, 17, 20, 28, 36, 44,
                                             52, 60, 68, 70, 74, 79, 84, 89, 94, 99, 100}));
    EXPECT_EQ(view.Log(), (std::vector<LogLine>{En(StringId::CaptionPretreatment, kBlack),
                                                En(StringId::Done, kBlack)}));

    // The chip runs the updater, back under a new path that the selected slot holds.
    EXPECT_EQ(bus.ModeOf(chip), SimMode::Updater);
    EXPECT_EQ(state.DeviceSlots[0].Path, bus.PathOf(chip));
    EXPECT_NE(state.DeviceSlots[0].Path, old_path);
    EXPECT_EQ(state.DeviceSlots[0].InUse, 1u);
    const Bytes flash = bus.FlashOf(chip);
    // Only the image's own length is compared, since the flash goes on behind it.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 25363), updater.Bytes);
}

// The number of erases is the size divided by 4096, rounded down, plus one. For 25363 bytes that
// is the 7 sectors in use; for 8192 it is 3, although the data fills only 2.
TEST_F(PretreatmentTest, AnUpdaterOfWholeSectorsErasesOneSectorMore) {
    bus.AddChip(Chip(SimMode::Upgrade));
    ASSERT_EQ(Survey(state), 1);
    state.ChipLink.OpenChip(state.DeviceSlots[0].Path);
    bus.ClearRecord();

    UpdaterImage updater{TestImage(8192), false};
    EXPECT_TRUE(RunPretreatment(state, view, updater));
    EXPECT_EQ(Sets(0xFB).size(), 3u);
    std::size_t requests = 0;
    for (const Bytes& r : Sets(0xF7)) {
        // Counts the read requests and leaves out the chunk headers, which have 0x01 here: 8192 /
        // 8 = 1024.
        requests += r[2] == 0x00;
    }
    EXPECT_EQ(requests, 1024u);
    // Three erases share the first 20 (6, 13, 20), two blocks the next 50 and two chunks the last
    // 30.
    EXPECT_EQ(view.Bars(), (std::vector<int>{0, 6, 13, 20, 45, 70, 85, 100}));
}

TEST(PretreatmentProbeTest, OnlyAnAnswerOf0x13UnderIdOneSkipsThePretreatment) {
    ManualClock clock;
    SimBus bus{clock, false};
    ChipLink link{bus, clock};
    SimChipConfig updater;
    updater.mode = SimMode::Updater;
    SimChipConfig upgrade;
    upgrade.mode = SimMode::Upgrade;
    // Apart from the failing first fetch this is the chip that gives true, so the false expected
    // for it can only come from the failure.
    SimChipConfig fetch_fails = updater;
    fetch_fails.get_faults = {{0xB5, 1}};
    const struct {
        SimChipConfig config;
        bool skip;
    } cases[] = {{updater, true}, {upgrade, false}, {fetch_fails, false}};
    for (const auto& c : cases) {
        bus.ClearRecord();
        link.OpenChip(bus.PathOf(bus.AddChip(c.config)));
        EXPECT_EQ(PretreatmentProbe(link), c.skip);
        const auto record = bus.Record();
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record[0].bytes, Report({0x01, 0xB5, 0xFF, 0x01, 0x00, 0x00}));
        // An accepted request is followed by one fetch, even if that fails; after a refused one
        // nothing is fetched.
        EXPECT_EQ(record.size(), record[0].ok ? 2u : 1u);  // no retry under id 0
    }
    // No chip has this path, so the probe also has to give false without an open chip.
    link.OpenChip("sim:gone");
    EXPECT_FALSE(PretreatmentProbe(link));
}

// What the engine does with the stand-in updater on a bus of real chips.
struct SafetyCase {
    const char* name;
    SimMode mode;
    bool stand_in;
    bool success;
    friend void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }
};

class StandInSafetyTest : public UpgradeFixture,
                          public ::testing::WithParamInterface<SafetyCase> {};

TEST_P(StandInSafetyTest, TheStandInIsNeverWrittenIntoARealChip) {
    const SafetyCase& c = GetParam();
    UnsimulatedBus real_bus(bus);
    SharedState real(real_bus, clock);
    const int chip = bus.AddChip(Chip(c.mode));
    ASSERT_EQ(Survey(real), 1);
    ASSERT_TRUE(real.Image.AssignImage(TestImage(52)));
    const Bytes flash_before = bus.FlashOf(chip);

    UpdaterImage updater = StandInUpdater();
    updater.StandIn = c.stand_in;
    EXPECT_EQ(Run(real, updater), c.success);

    if (!c.success) {
        EXPECT_EQ(view.Log(), (std::vector<LogLine>{
                                  En(StringId::UpgradeStart, kBlack),
                                  En(StringId::CaptionPretreatment, kBlack),
                                  En(StringId::Fail, kFailureRed),
                                  {std::string(Text(StringId::NoUpdaterForRealChips)), kFailureRed},
                                  En(StringId::HelpText, kFailureRed),
                              }));
        EXPECT_EQ(view.Bars(), (std::vector<int>{0}));
        EXPECT_EQ(view.Phases(),
                  (std::vector<std::string>{"began pretreatment",
                                            "failed pretreatment updater_stand_in"}));
        // Only the probe reached the chip.
        const auto record = bus.Record();
        ASSERT_EQ(record.size(), 1u);
        EXPECT_EQ(record[0].bytes, Report({0x01, 0xB5, 0xFF, 0x01, 0x00, 0x00}));
        EXPECT_EQ(bus.FlashOf(chip), flash_before);
    } else {
        const bool pretreated = c.mode == SimMode::Upgrade;
        EXPECT_EQ(view.Log()[1].first,
                  Text(pretreated ? StringId::CaptionPretreatment : StringId::CaptionErase,
                       Language::English));
    }
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RealChips, StandInSafetyTest,
    ::testing::Values(SafetyCase{"StandInRefused", SimMode::Upgrade, true, false},
                      SafetyCase{"SuppliedUpdaterWritten", SimMode::Upgrade, false, true},
                      SafetyCase{"UpdaterAlreadyRunning", SimMode::Updater, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterImageTest, FitsBetweenOneByteAnd65535) {
    EXPECT_FALSE(UpdaterImageFits({}));
    EXPECT_TRUE(UpdaterImageFits(Bytes(1)));
    EXPECT_TRUE(UpdaterImageFits(Bytes(0xFFFF)));
    // 0x10000 is one byte more than the largest size that fits.
    EXPECT_FALSE(UpdaterImageFits(Bytes(0x10000)));
    EXPECT_EQ(EmbeddedUpdater().StandIn, UpdaterImageIsStandIn());
}

}  // namespace
}  // namespace kestrun::testing
