// SPDX-License-Identifier: Apache-2.0
// Reading a chip's flash back: the installed image byte for byte in upgrade and updater mode,
// the whole flash of a chip without an image header, and never an erase or a flash write.
#include <gtest/gtest.h>

#include <memory>

#include "device/survey.h"
#include "upgrade/flash_reader.h"
#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

// An image of `code` code bytes with the default header and both sums.
Bytes MadeImage(std::uint16_t code) {
    const auto header = DefaultImageHeader(code);
    Bytes image(header.begin(), header.end());
    const Bytes body = TestImage(code);
    image.insert(image.end(), body.begin(), body.end());
    const std::uint16_t header_sum = HeaderSum(header);
    const std::uint16_t code_sum = CodeSum(body);
    for (const std::uint16_t sum : {header_sum, code_sum}) {
        image.push_back(static_cast<std::uint8_t>(sum >> 8));
        image.push_back(static_cast<std::uint8_t>(sum));
    }
    return image;
}

struct FlashReaderTest : UpgradeFixture {
    // Reads the installed image of the single chip on the bus.
    InstalledRead ReadChip(bool whole_flash) {
        EXPECT_EQ(Survey(state), 1);
        bus.ClearRecord();
        state.ChipLink.OpenChip(state.DeviceSlots[0].Path);
        return ReadInstalled(state.ChipLink, whole_flash);
    }

    // No erase, no block write and no data report sent: nothing that changes the flash.
    void ExpectNothingWritten() {
        for (const SimExchange& e : bus.Record()) {
            if (e.dir != SimExchange::Dir::Set) {
                continue;
            }
            EXPECT_NE(e.bytes.size(), 4096u) << "a data report was sent";
            if (e.bytes.size() == 9) {
                for (const std::uint8_t code :
                     {cmd::EraseSector, cmd::EraseChip, cmd::WriteBlock}) {
                    EXPECT_NE(e.bytes[1], code) << "command " << int{code} << " was sent";
                }
            }
        }
    }
};

struct ReadCase {
    const char* name;
    SimMode mode;
    bool image;  // the flash starts with an image; otherwise with bytes 00 01 02 ...
    bool whole_flash;
    std::uint32_t flash;
    ReadWay way;
};

class InstalledReadTest : public FlashReaderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(InstalledReadTest, ReadsTheImageOrTheWholeFlashByteForByteAndWritesNothing) {
    const ReadCase& c = GetParam();
    // More than one transfer window, and not a whole number of blocks or data reports.
    const Bytes image = MadeImage(0xF100);
    Bytes content = image;
    if (!c.image) {
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<std::uint8_t>(i);
        }
    }
    SimChipConfig config = Chip(c.mode);
    config.flash_size = c.flash;
    config.content = std::make_shared<const Bytes>(content);
    const int chip = bus.AddChip(config);

    const InstalledRead read = ReadChip(c.whole_flash);
    ASSERT_TRUE(read.ok) << read.failure;
    EXPECT_EQ(read.way, c.way);
    EXPECT_EQ(read.image, c.image);
    EXPECT_EQ(read.bytes, c.image && !c.whole_flash ? image : bus.FlashOf(chip));
    EXPECT_EQ(read.bytes.size(), c.image && !c.whole_flash ? image.size() : c.flash);
    // Each way keeps to its own commands.
    const bool blocks = c.way == ReadWay::Blocks;
    EXPECT_EQ(Sets(cmd::ReadBlock).empty(), !blocks);
    EXPECT_EQ(Sets(cmd::SetTransferWindow).empty(), blocks);
    ExpectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledReadTest,
                         ::testing::Values(ReadCase{"ImageInUpgradeMode", SimMode::Upgrade, true,
                                                    false, 128 * 1024, ReadWay::Blocks},
                                           ReadCase{"ImageInUpdaterMode", SimMode::Updater, true,
                                                    false, 128 * 1024, ReadWay::Windows},
                                           ReadCase{"WholeFlashInUpgradeMode", SimMode::Upgrade,
                                                    true, true, 100 * 1024, ReadWay::Blocks},
                                           ReadCase{"NoHeaderInUpdaterMode", SimMode::Updater,
                                                    false, false, 100 * 1024, ReadWay::Windows},
                                           ReadCase{"NoHeaderInUpgradeMode", SimMode::Upgrade,
                                                    false, true, 70000, ReadWay::Blocks}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashReaderTest, ReadAfterAnUpgradeGivesTheFlashedImage) {
    SimChipConfig config = Chip(SimMode::Upgrade);
    const int chip = bus.AddChip(config);
    ASSERT_EQ(Survey(state), 1);
    const Bytes image = MadeImage(0x1234);
    ASSERT_TRUE(state.Image.AssignImage(Bytes(image)));
    ASSERT_TRUE(Run());
    // Back in updater mode after the run: read through windows. Powered again, in upgrade mode
    // (the updater's image is gone from flash): read through blocks.
    const InstalledRead after_run = ReadChip(false);
    EXPECT_EQ(after_run.way, ReadWay::Windows);
    EXPECT_EQ(after_run.bytes, image);
    bus.Unplug(chip);
    bus.Plug(chip);
    const InstalledRead powered_again = ReadChip(false);
    EXPECT_EQ(powered_again.bytes, image);
    ExpectNothingWritten();
}

TEST_F(FlashReaderTest, AChipThatStopsAnsweringGivesNoBytes) {
    // An answer after the header's (six 0xF7 answers, one data report) fails.
    const std::pair<SimMode, SimFault> cases[] = {{SimMode::Upgrade, {cmd::ReadBlock, 10}},
                                                  {SimMode::Updater, {kDataCode, 2}}};
    for (const auto& [mode, fault] : cases) {
        SimChipConfig config = Chip(mode);
        config.get_faults = {fault};
        const int chip = bus.AddChip(config);
        const InstalledRead read = ReadChip(false);
        EXPECT_FALSE(read.ok);
        EXPECT_TRUE(read.bytes.empty());
        EXPECT_FALSE(read.failure.empty());
        bus.Unplug(chip);
    }
}

TEST_F(FlashReaderTest, TheDefaultFlashHoldsAnImageWithRightSums) {
    const int chip = bus.AddChip(Chip(SimMode::Upgrade));
    const Bytes flash = bus.FlashOf(chip);
    const std::optional<std::uint32_t> extent = ImageExtent(flash);
    ASSERT_EQ(extent, std::uint32_t{kSimImageCode} + 52);
    const std::span<const std::uint8_t> header(flash.data(), ImageHeader::kSize);
    const std::size_t trailer = ImageHeader::kSize + kSimImageCode;
    EXPECT_EQ((flash[trailer] << 8) | flash[trailer + 1],
              HeaderSum(header.first<ImageHeader::kSize>()));
    EXPECT_EQ((flash[trailer + 2] << 8) | flash[trailer + 3],
              CodeSum(std::span(flash).subspan(ImageHeader::kSize, kSimImageCode)));
}

TEST_F(FlashReaderTest, ABackupThenAnUpgradeThenTheBackupGivesTheOriginalImageAgain) {
    const Bytes original = MadeImage(3000);
    SimChipConfig config = Chip(SimMode::Upgrade);
    config.content = std::make_shared<const Bytes>(original);
    const int chip = bus.AddChip(config);
    ASSERT_EQ(Survey(state), 1);
    std::vector<Bytes> backups;
    state.BeforeChange = [&](ChipLink& link) -> std::optional<std::string> {
        backups.push_back(ReadInstalled(link, false).bytes);
        return std::nullopt;
    };
    ASSERT_TRUE(state.Image.AssignImage(MadeImage(7000)));
    ASSERT_TRUE(Run());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0], original);

    ASSERT_TRUE(state.Image.AssignImage(Bytes(backups[0])));
    view.Clear();
    ASSERT_TRUE(Run());
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_EQ(backups[1], MadeImage(7000));  // read in updater mode this time
    const Bytes flash = bus.FlashOf(chip);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), flash.begin()));
}

TEST_F(FlashReaderTest, ABackupThatFailsRefusesTheRunBeforeAnythingIsErased) {
    for (const SimMode mode : {SimMode::Upgrade, SimMode::Updater}) {
        const int chip = bus.AddChip(Chip(mode));
        ASSERT_EQ(Survey(state), 1);
        const Bytes before = bus.FlashOf(chip);
        state.BeforeChange = [](ChipLink&) { return std::optional<std::string>("no room"); };
        ASSERT_TRUE(state.Image.AssignImage(MadeImage(100)));
        view.Clear();
        EXPECT_FALSE(Run());
        ExpectNothingWritten();
        EXPECT_EQ(bus.FlashOf(chip), before);
        const auto log = view.Log();
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log[3], (LogLine{"no room", kFailureRed}));
        bus.Unplug(chip);
    }
}

}  // namespace
}  // namespace kestrun::testing
