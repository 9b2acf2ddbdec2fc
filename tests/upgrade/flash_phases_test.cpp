// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>

#include "upgrade/flash_phases.h"
#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

// A chip already running the updater, opened, with an image loaded: the state in which the
// erase phase begins.
struct FlashPhasesTest : UpgradeFixture {
    int Open(std::uint32_t length, SimChipConfig config = Chip(SimMode::Updater)) {
        config.flash_size = 1024 * 1024;
        const int chip = Prepare(config, length);
        state.ChipLink.OpenChip(state.DeviceSlots[0].Path);
        bus.ClearRecord();
        return chip;
    }
    ChipLink& link() { return state.ChipLink; }
};

struct Window {
    std::uint32_t address;
    std::uint16_t length;
};

Bytes WindowReport(Window w) {
    return {0x01,
            0xE7,
            static_cast<std::uint8_t>(w.address >> 24),
            static_cast<std::uint8_t>(w.address >> 16),
            static_cast<std::uint8_t>(w.address >> 8),
            static_cast<std::uint8_t>(w.address),
            static_cast<std::uint8_t>(w.length >> 8),
            static_cast<std::uint8_t>(w.length),
            0x00};
}

// The worked examples: image length -> the requests of each phase and the bar positions.
struct LengthCase {
    std::uint32_t length;
    std::uint32_t sectors;  // sector erases in the loop, 0 for a chip erase
    bool extra_sector;      // the sector at 0xF000 as well
    std::vector<Window> windows;
    std::size_t data_reports;  // per phase
    std::vector<int> program_bars;
    std::vector<int> verify_bars;
    std::chrono::milliseconds verify_pauses;
    friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << "L=" << c.length; }
};

class WorkedExampleTest : public FlashPhasesTest,
                          public ::testing::WithParamInterface<LengthCase> {};

TEST_P(WorkedExampleTest, SendsTheRequestsOfItsLength) {
    const LengthCase& c = GetParam();
    const int chip = Open(c.length);

    // Erase.
    const Clock::time_point erase_start = clock.Now();
    EXPECT_TRUE(RunErase(link(), state.Image, view));
    std::vector<Bytes> erases;
    for (std::uint32_t k = 0; k < c.sectors; ++k) {
        const std::uint32_t a = k * 4096;
        erases.push_back({0x01, 0xFB, static_cast<std::uint8_t>(a >> 16),
                          static_cast<std::uint8_t>(a >> 8), 0x00, 0, 0, 0, 0});
    }
    if (c.extra_sector) {
        erases.push_back({0x01, 0xFB, 0x00, 0xF0, 0x00, 0, 0, 0, 0});
    }
    EXPECT_EQ(Sets(0xFB), erases);
    auto bars = view.Bars();
    if (c.sectors > 0) {
        ASSERT_EQ(bars.size(), c.sectors);
        EXPECT_EQ(bars.front(), 0);
        EXPECT_EQ(bars.back(), static_cast<int>(10 * (c.sectors - 1) / c.sectors));
        EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end()));
        EXPECT_TRUE(Sets(0xFF).empty());
    } else {
        // Chip erase: one 0xFF, then polls until the chip is no longer busy (three busy
        // answers by default), 100 ms apart.
        EXPECT_EQ(Sets(0xFF), (std::vector<Bytes>{{0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}));
        EXPECT_EQ(Sets(0xFD), std::vector<Bytes>(4, Bytes{0x01, 0xFD, 0xFD, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Gets(0xFD), 4u);
        EXPECT_EQ(bars, (std::vector<int>{0, 0, 0, 0}));
        EXPECT_EQ(clock.Now() - erase_start, std::chrono::milliseconds(400));
    }
    const Bytes erased = bus.FlashOf(chip);
    const std::uint32_t erased_end = c.sectors > 0 ? c.sectors * 4096 : 1024 * 1024;
    EXPECT_TRUE(std::all_of(erased.begin(), erased.begin() + erased_end,
                            [](std::uint8_t b) { return b == 0xFF; }));

    // Program.
    bus.ClearRecord();
    view.Clear();
    EXPECT_TRUE(RunProgram(link(), state.Image, view));
    std::vector<Bytes> windows;
    for (const Window& w : c.windows) {
        windows.push_back(WindowReport(w));
    }
    EXPECT_EQ(Sets(0xE7), windows);
    EXPECT_EQ(DataReports(SimExchange::Dir::Set).size(), c.data_reports);
    EXPECT_EQ(view.Bars(), c.program_bars);
    const Bytes flash = bus.FlashOf(chip);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + c.length), TestImage(c.length));

    // Verify.
    bus.ClearRecord();
    view.Clear();
    const Clock::time_point verify_start = clock.Now();
    EXPECT_TRUE(RunVerify(link(), state.Image, view));
    EXPECT_EQ(Sets(0xE7), windows);
    EXPECT_EQ(DataReports(SimExchange::Dir::Get).size(), c.data_reports);
    EXPECT_EQ(view.Bars(), c.verify_bars);
    EXPECT_EQ(clock.Now() - verify_start, c.verify_pauses);
    for (const SimExchange& e : bus.Record()) {
        EXPECT_TRUE(e.ok);
        if (e.bytes.size() == 9) {
            EXPECT_EQ(e.bytes[0], 0x01);  // every command under id 1
        }
    }
}

using ms = std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Lengths, WorkedExampleTest,
    ::testing::Values(
        // No code: sector 0 and the sector at 0xF000; one data report of 52 bytes.
        LengthCase{52, 1, true, {{0, 52}}, 1, {80}, {}, ms(0)},
        // 15 sectors and the one at 0xF000; a tail of 15 chunks and one of 14 bytes.
        LengthCase{0xEFFF, 15, true, {{0, 0xEFFF}}, 16, {80}, {}, ms(15)},
        // One full window; the tail window has length 0 and carries no report.
        LengthCase{0xF000, 16, false, {{0, 0xF000}, {0xF000, 0}}, 16, {20, 80}, {80}, ms(0)},
        // Two windows, a tail of 27,120 bytes in six reports of 4095 and one of 2,550.
        LengthCase{150000,
                   37,
                   false,
                   {{0, 0xF000}, {0xF000, 0xF000}, {0x1E000, 27120}},
                   2 * 16 + 7,
                   {20, 50, 80},
                   {80, 90},
                   ms(6)},
        // The largest image erased sector by sector.
        LengthCase{0x7FFFF,
                   128,
                   false,
                   {{0, 0xF000},
                    {0xF000, 0xF000},
                    {0x1E000, 0xF000},
                    {0x2D000, 0xF000},
                    {0x3C000, 0xF000},
                    {0x4B000, 0xF000},
                    {0x5A000, 0xF000},
                    {0x69000, 0xF000},
                    {0x78000, 0x7FFF}},
                   8 * 16 + 9,
                   {20, 27, 35, 42, 50, 57, 65, 72, 80},
                   {80, 82, 85, 87, 90, 92, 95, 97},
                   ms(8)},
        // The smallest image erased as a whole chip.
        LengthCase{0x80000,
                   0,
                   false,
                   {{0, 0xF000},
                    {0xF000, 0xF000},
                    {0x1E000, 0xF000},
                    {0x2D000, 0xF000},
                    {0x3C000, 0xF000},
                    {0x4B000, 0xF000},
                    {0x5A000, 0xF000},
                    {0x69000, 0xF000},
                    {0x78000, 0x8000}},
                   8 * 16 + 9,
                   {20, 27, 35, 42, 50, 57, 65, 72, 80},
                   {80, 82, 85, 87, 90, 92, 95, 97},
                   ms(8)}),
    [](const auto& info) { return "L" + std::to_string(info.param.length); });

TEST_F(FlashPhasesTest, DataReportsCarryTheImageAndReuseOneBufferPerWindow) {
    Open(150000);
    ASSERT_TRUE(RunErase(link(), state.Image, view));
    bus.ClearRecord();
    ASSERT_TRUE(RunProgram(link(), state.Image, view));
    const Bytes image = TestImage(150000);
    const auto reports = DataReports(SimExchange::Dir::Set);
    ASSERT_EQ(reports.size(), 39u);
    const auto payload = [&](std::size_t r, std::size_t from, std::size_t to) {
        return Bytes(reports[r].begin() + from, reports[r].begin() + to);
    };
    const auto image_bytes = [&](std::size_t offset, std::size_t count) {
        return Bytes(image.begin() + offset, image.begin() + offset + count);
    };
    for (const Bytes& r : reports) {
        EXPECT_EQ(r[0], 0x03);
    }
    // Window 0: chunk 14 carries image bytes 57,330..61,424; report 16 the last 15 bytes,
    // and behind them what report 15 left in the buffer.
    EXPECT_EQ(payload(14, 1, 4096), image_bytes(14 * 4095, 4095));
    EXPECT_EQ(payload(15, 1, 16), image_bytes(61425, 15));
    EXPECT_EQ(payload(15, 16, 4096), payload(14, 16, 4096));
    // Window 1 starts at image offset 0xF000.
    EXPECT_EQ(payload(16, 1, 4096), image_bytes(0xF000, 4095));
    // The tail: six full reports, then 2,550 bytes over the rest of the sixth.
    EXPECT_EQ(payload(37, 1, 4096), image_bytes(0x1E000 + 5 * 4095, 4095));
    EXPECT_EQ(payload(38, 1, 2551), image_bytes(0x1E000 + 6 * 4095, 2550));
    EXPECT_EQ(payload(38, 2551, 4096), payload(37, 2551, 4096));
}

TEST_F(FlashPhasesTest, AWindowOfOneShortReportIsZeroBehindItsBytes) {
    // The tail window alone, and the tail window after a full window that filled the buffer.
    for (const std::uint32_t length : {52u, 0xF000u + 52u}) {
        SCOPED_TRACE(length);
        bus.ClearRecord();
        ASSERT_TRUE(state.Image.AssignImage(TestImage(length)));
        state.ChipLink.OpenChip(bus.PathOf(bus.AddChip(Chip(SimMode::Updater))));
        ASSERT_TRUE(RunErase(link(), state.Image, view));
        ASSERT_TRUE(RunProgram(link(), state.Image, view));
        const auto reports = DataReports(SimExchange::Dir::Set);
        ASSERT_FALSE(reports.empty());
        const Bytes image = TestImage(length);
        EXPECT_EQ(Bytes(reports.back().begin() + 1, reports.back().begin() + 53),
                  Bytes(image.end() - 52, image.end()));
        EXPECT_TRUE(std::all_of(reports.back().begin() + 53, reports.back().end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

TEST_F(FlashPhasesTest, ARefusedSectorStillSendsTheSectorAt0xF000) {
    SimChipConfig config = Chip(SimMode::Updater);
    config.set_faults = {{0xFB, 2}};
    Open(0x3000, config);  // sectors 0..3, then 0xF000
    EXPECT_FALSE(RunErase(link(), state.Image, view));
    const auto erases = Sets(0xFB);
    ASSERT_EQ(erases.size(), 3u);  // sector 0, sector 1 (refused), then 0xF000
    EXPECT_EQ(erases[2], (Bytes{0x01, 0xFB, 0x00, 0xF0, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(view.Log().back(), En(StringId::Fail, kFailureRed));
}

TEST_F(FlashPhasesTest, AMissingEraseShowsUpAtVerify) {
    Open(52);
    // No erase: the old flash contents stay under the programmed bits.
    ASSERT_TRUE(RunProgram(link(), state.Image, view));
    EXPECT_FALSE(RunVerify(link(), state.Image, view));
    EXPECT_EQ(view.Log().back(), En(StringId::Fail, kFailureRed));
}

}  // namespace
}  // namespace kestrun::testing
