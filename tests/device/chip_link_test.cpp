// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace kestrun::testing {
namespace {

// Expected reports in these tests are the ones sent after the last ClearRecord. FlashAccessSetup
// works on the chip that OpenChip made current, so the order of the two calls in OpenAndSetUp
// matters.
struct ChipLinkTest : SimFixture {
    // Opens a chip and makes the flash-access set-up that upgrade mode asks for before its block
    // commands; the record starts after it.
    void OpenAndSetUp(int device) {
        state.ChipLink.OpenChip(bus.PathOf(device));
        state.ChipLink.FlashAccessSetup();
        bus.ClearRecord();
    }
};

// Spells a report as bytes, the report id first. The round brackets also keep the commas of the
// list from splitting the arguments of a test macro.
Bytes R(std::initializer_list<std::uint8_t> bytes) {
    return Bytes(bytes);
}

TEST_F(ChipLinkTest, ReadMemoryByteUnderIdZeroTakesAnswerFromByteFour) {
    bus.AddChip(Chip());
    state.ChipLink.OpenChip(bus.PathOf(0));
    EXPECT_EQ(state.ChipLink.ReadMemoryByte(0xFF00), 0xA7);
    const auto record = bus.Record();
    // One read costs two exchanges, the request and the fetch of its answer; opening the chip adds
    // none.
    ASSERT_EQ(record.size(), 2u);
    // The address 0xFF00 travels in bytes 2 and 3, high byte first.
    EXPECT_EQ(record[0].bytes, R({0x00, 0xB5, 0xFF, 0x00, 0x00, 0x01, 0, 0, 0}));
    EXPECT_EQ(record[1].dir, SimExchange::Dir::Get);
    EXPECT_TRUE(record[1].ok);
}

TEST_F(ChipLinkTest, FallbackToIdOneTakesAnswerOneByteEarlier) {
    SimChipConfig config = Chip();
    config.id1_only = true;
    bus.AddChip(config);
    state.ChipLink.OpenChip(bus.PathOf(0));
    EXPECT_EQ(state.ChipLink.ReadMemoryByte(0xFF01), 0x13);
    EXPECT_EQ(state.ChipLink.ReadRegister(0xB0), 0x0C);
    const auto sets = Sets();
    // Two reads make four requests: each is tried under id 0 and then repeated under id 1. The
    // second read starts at id 0 again, so the id that worked before is not remembered.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0], R({0x00, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}));
    EXPECT_EQ(sets[1], R({0x01, 0xB5, 0xFF, 0x01, 0x00, 0x01, 0, 0, 0}));
    EXPECT_EQ(sets[2], R({0x00, 0xC5, 0xB0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sets[3], R({0x01, 0xC5, 0xB0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ChipLinkTest, FailedReadsGiveTheFailureValues) {
    bus.AddKeyboard();  // refuses both ids
    SimChipConfig config = Chip();
    config.get_faults = {{0xB5, 1}, {0xC5, 1}};  // set accepted, fetch fails
    bus.AddChip(config);

    for (int device : {0, 1}) {
        SCOPED_TRACE(device);
        state.ChipLink.OpenChip(bus.PathOf(device));
        // Neither value can be the chip's own answer here: other tests read 0xA7 at this address
        // and 0x0C from this register. A caller sees only the value, with no separate sign of
        // failure.
        EXPECT_EQ(state.ChipLink.ReadMemoryByte(0xFF00), 0x00);
        EXPECT_EQ(state.ChipLink.ReadRegister(0xB0), 0xFF);
    }
    // Nothing open: every command fails.
    state.ChipLink.OpenChip("sim:gone");
    // The loop left device 1 open, so a failed open must also drop the earlier handle; otherwise
    // the reads below would still reach that chip.
    EXPECT_EQ(state.ChipLink.Handle, nullptr);
    EXPECT_EQ(state.ChipLink.ReadMemoryByte(0xFF00), 0x00);
    EXPECT_EQ(state.ChipLink.ReadFlashSize(), 0u);
}

TEST_F(ChipLinkTest, ReadFlashSizeSendsTheSetUpWritesThenF4) {
    SimChipConfig config = Chip();
    config.flash_size = 2 * 1024 * 1024;
    bus.AddChip(config);
    // Set after the first chip was added, so only device 1 refuses the size command.
    config.set_faults = {{0xF4, 1}};
    bus.AddChip(config);

    // The B5 and C5 entries are reads, of which only the request is listed. The closing F4 goes
    // out under id 1 and appears once even when refused, so it has no second try under another id.
    const std::vector<Bytes> setup = {
        R({0x00, 0xB6, 0xF0, 0x51, 0x00, 0x01, 0, 0, 0}),
        R({0x00, 0xC5, 0xB0, 0, 0, 0, 0, 0, 0}),
        R({0x00, 0xC6, 0xB0, 0x08, 0, 0, 0, 0, 0}),
        R({0x00, 0xC5, 0xA0, 0, 0, 0, 0, 0, 0}),
        R({0x00, 0xC6, 0xA0, 0x05, 0, 0, 0, 0, 0}),
        R({0x00, 0xC6, 0xC7, 0xD1, 0, 0, 0, 0, 0}),
        R({0x00, 0xC6, 0xC8, 0xC0, 0, 0, 0, 0, 0}),
        R({0x00, 0xC6, 0xCA, 0x00, 0, 0, 0, 0, 0}),
        R({0x00, 0xB5, 0xF0, 0x1F, 0x00, 0x01, 0, 0, 0}),
        R({0x00, 0xB6, 0xF0, 0x1F, 0x1C, 0x01, 0, 0, 0}),
        R({0x01, 0xF4, 0, 0, 0, 0, 0, 0, 0}),
    };
    struct Case {
        int device;
        std::uint32_t size;
    };
    for (Case c : {Case{0, 2u * 1024 * 1024}, Case{1, 0}}) {
        SCOPED_TRACE(c.device);
        bus.ClearRecord();
        state.ChipLink.OpenChip(bus.PathOf(c.device));
        EXPECT_EQ(state.ChipLink.ReadFlashSize(), c.size);
        EXPECT_EQ(Sets(), setup);
        // This write comes before F4, so it must have taken effect on the chip that then reports
        // size 0 as well.
        EXPECT_EQ(bus.MemoryOf(c.device, 0xF01F), 0x1C);
    }
}

TEST_F(ChipLinkTest, WritesFallBackToIdOne) {
    SimChipConfig config = Chip();
    config.id1_only = true;
    bus.AddChip(config);
    state.ChipLink.OpenChip(bus.PathOf(0));
    state.ChipLink.WriteMemoryByte(0xF051, 0x00);
    state.ChipLink.WriteRegister(0xC7, 0xD1);
    EXPECT_EQ(Sets(), (std::vector<Bytes>{R({0x00, 0xB6, 0xF0, 0x51, 0x00, 0x01, 0, 0, 0}),
                                          R({0x01, 0xB6, 0xF0, 0x51, 0x00, 0x01, 0, 0, 0}),
                                          R({0x00, 0xC6, 0xC7, 0xD1, 0, 0, 0, 0, 0}),
                                          R({0x01, 0xC6, 0xC7, 0xD1, 0, 0, 0, 0, 0})}));
    const auto record = bus.Record();
    // Entries 1 and 3 are the repeats under id 1; these indices rely on the record holding no
    // fetches between the writes.
    EXPECT_TRUE(record[1].ok);
    EXPECT_TRUE(record[3].ok);
}

TEST_F(ChipLinkTest, WriteBlockSendsHeaderAndSixBytesPerReport) {
    bus.AddChip(Chip());
    OpenAndSetUp(0);
    // The eighth byte is a marker: a length of 7 must end before it, and the last report is filled
    // up with zeros instead.
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 0xEE};

    EXPECT_TRUE(state.ChipLink.WriteBlock(0x012345, 0, data.data()));
    // Byte 2 is 1 in the header and 0 in data reports. Address 0x012345 follows as 01 23 45, then
    // the length; a length of zero sends the header alone.
    EXPECT_EQ(Sets(), (std::vector<Bytes>{R({0x00, 0xF8, 0x01, 0x01, 0x23, 0x45, 0x00, 0x00, 0})}));

    bus.ClearRecord();
    EXPECT_TRUE(state.ChipLink.WriteBlock(0x001000, 7, data.data()));
    EXPECT_EQ(Sets(), (std::vector<Bytes>{R({0x00, 0xF8, 0x01, 0x00, 0x10, 0x00, 0x00, 0x07, 0}),
                                          R({0x00, 0xF8, 0x00, 1, 2, 3, 4, 5, 6}),
                                          R({0x00, 0xF8, 0x00, 7, 0, 0, 0, 0, 0})}));
}

TEST_F(ChipLinkTest, WriteBlockStopsAtARefusedDataReport) {
    SimChipConfig config = Chip();
    config.set_faults = {{0xF8, 3}};  // header, first data report, then refused
    bus.AddChip(config);
    OpenAndSetUp(0);
    const Bytes data(30, 0x55);
    EXPECT_FALSE(state.ChipLink.WriteBlock(0, 30, data.data()));
    // All 30 bytes would take a header and five data reports. Stopping at three also shows that
    // the refused report is not repeated under id 1.
    EXPECT_EQ(Sets().size(), 3u);
}

TEST_F(ChipLinkTest, ReadBlockOfTwelveBytesSendsTwoRequests) {
    bus.AddChip(Chip());
    OpenAndSetUp(0);
    const Bytes flash = bus.FlashOf(0);
    Bytes out(16, 0xAA);
    EXPECT_TRUE(state.ChipLink.ReadBlock(0x000100, 12, out.data()));
    // After the header, each request repeats the address and carries an offset in byte 7, 0 and
    // then 8. An answer thus covers up to 8 bytes, and the second one supplies the last 4 of 12.
    EXPECT_EQ(Sets(), (std::vector<Bytes>{R({0x00, 0xF7, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0C, 0}),
                                          R({0x00, 0xF7, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0}),
                                          R({0x00, 0xF7, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0})}));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 12, flash.begin() + 0x100));
    // The bytes past the requested length keep their fill value, so the unused part of the last
    // answer is not copied out.
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(4, 0xAA));

    SimChipConfig failing = Chip();
    failing.get_faults = {{0xF7, 2}};
    bus.AddChip(failing);
    OpenAndSetUp(1);
    EXPECT_FALSE(state.ChipLink.ReadBlock(0, 24, out.data()));
}

TEST_F(ChipLinkTest, DirectCommandsUseTheirLayout) {
    bus.AddChip(Chip(SimMode::Updater));
    ChipLink& link = state.ChipLink;
    link.OpenChip(bus.PathOf(0));
    EXPECT_TRUE(link.EraseSector(0x0A1000, kReportId1));
    EXPECT_TRUE(link.EraseChip());
    // Busy for three polls (answer byte 2), then finished.
    for (std::uint8_t expected : {1, 1, 1, 0}) {
        // Preset to a value no poll is expected to give, so a poll that left it alone would be
        // noticed.
        std::uint8_t busy = 0xAA;
        EXPECT_TRUE(link.ReadBusyStatus(busy));
        EXPECT_EQ(busy, expected);
    }
    EXPECT_TRUE(link.SetTransferWindow(0x12345678, 0x1234));
    EXPECT_FALSE(link.EnterUpgradeMode());  // the updater takes no id-0 command
    const Bytes poll = R({0x01, 0xFD, 0xFD, 0, 0, 0, 0, 0, 0});
    // Addresses and lengths go high byte first: sector 0x0A1000 becomes 0A 10 00. The refused FC
    // command is listed too, since the record keeps failed sends.
    EXPECT_EQ(Sets(),
              (std::vector<Bytes>{R({0x01, 0xFB, 0x0A, 0x10, 0x00, 0, 0, 0, 0}),
                                  R({0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}), poll, poll, poll, poll,
                                  R({0x01, 0xE7, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0}),
                                  R({0x00, 0xFC, 0x01, 0, 0, 0, 0, 0, 0})}));
}

TEST_F(ChipLinkTest, WindowOf0x1234TakesTwoDataReports) {
    bus.AddChip(Chip(SimMode::Updater));
    ChipLink& link = state.ChipLink;
    link.OpenChip(bus.PathOf(0));
    link.EraseChip();
    EXPECT_FALSE(link.SetTransferWindow(0x2000, 0x1234));  // refused while the erase runs
    // Starts at 1 to enter the loop. A failed poll ends the test here, so the loop cannot spin on
    // a chip that no longer answers.
    for (std::uint8_t busy = 1; busy != 0;) {
        ASSERT_TRUE(link.ReadBusyStatus(busy));
    }
    ASSERT_TRUE(link.SetTransferWindow(0x2000, 0x1234));
    DataReport report{};
    report[0] = kDataReportId;
    std::fill(report.begin() + 1, report.end(), 0x5A);
    EXPECT_TRUE(link.Send(report));
    EXPECT_TRUE(link.Send(report));
    EXPECT_FALSE(link.Send(report));  // the window holds 4095 + 565 bytes
    const Bytes flash = bus.FlashOf(0);
    EXPECT_EQ(flash[0x2000], 0x5A);
    EXPECT_EQ(flash[0x2000 + 0x1233], 0x5A);
    // The second report also carried 0x5A beyond the window. The erase left 0xFF, so finding it
    // just past the last byte, offset 0x1233, shows that the surplus was dropped.
    EXPECT_EQ(flash[0x2000 + 0x1234], 0xFF);
}

}  // namespace
}  // namespace kestrun::testing
