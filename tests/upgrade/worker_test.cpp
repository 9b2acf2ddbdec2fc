// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "device/survey.h"
#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

using Kind = ViewCall::Kind;
using WorkerTest = UpgradeFixture;

// Runs whole firmware upgrades against a simulated bus, clock and view, then checks what was
// recorded: log lines with their colours, bar positions, exchanges with the chip and flash
// contents. A test configures a chip with its faults, has Prepare or a survey put it into the
// device slots, loads an image, starts the run and reads the records once the run is over.
// ExpectRunFrame checks the sequence that successful and failed runs share. Two parameterized
// tests take language and failure cases; the others cover timing, image sizes and recovery. Many
// expected numbers follow from the image length, so changing a length shifts them.
constexpr std::uint32_t kImageLength = 64512;  // one full window and a tail of 3072 bytes

// The order is part of the check: ExpectRunFrame compares entry i with the i-th control switched
// off and, at the end, with the i-th switched on. Adding a control here also changes the 7 and the
// 9 used there.
const std::vector<Control> kControlsInOrder = {
    Control::SelectFirmware, Control::DeviceList, Control::StartUpgrade, Control::Refresh,
    Control::Clear,          Control::ViewNotes,  Control::AutoUpgrade,
};

// The frame every run has: controls off, timer on, log cleared, start line ... timer off,
// controls on in the same order, and the run reported as finished last.
void ExpectRunFrame(const std::vector<ViewCall>& calls, bool success) {
    // Seven controls off, timer start, log clear, start line, timer stop, seven controls on and
    // the finish make 19 calls. The assertion also keeps the subtraction of 9 below from wrapping
    // around on a short record. When it fails it ends only this function; the calling test goes
    // on.
    ASSERT_GE(calls.size(), 7u + 3u + 1u + 7u + 1u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(calls[i].kind, Kind::EnableControl);
        EXPECT_EQ(calls[i].control, kControlsInOrder[i]);
        EXPECT_FALSE(calls[i].flag);
    }
    EXPECT_EQ(calls[7].kind, Kind::StartTimer);
    EXPECT_EQ(calls[8].kind, Kind::ClearLog);
    EXPECT_EQ(calls[9].kind, Kind::AppendLog);

    // Counted from the back, because the number of calls in between depends on the run. The
    // closing part is 9 calls long: timer stop, seven controls, finish. With the minimum of 19
    // calls, end is 10, directly after the start line at index 9.
    const std::size_t end = calls.size() - 9;
    EXPECT_EQ(calls[end].kind, Kind::StopTimer);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(calls[end + 1 + i].kind, Kind::EnableControl);
        EXPECT_EQ(calls[end + 1 + i].control, kControlsInOrder[i]);
        EXPECT_TRUE(calls[end + 1 + i].flag);
    }
    EXPECT_EQ(calls.back().kind, Kind::RunFinished);
    EXPECT_EQ(calls.back().flag, success);
    // The checks by position would miss a second timer start or log clear in the middle of a run,
    // so both are counted over the whole record. Each comparison adds 0 or 1, and a start plus a
    // stop gives the 2.
    std::size_t timers = 0, clears = 0;
    for (const ViewCall& c : calls) {
        timers += c.kind == Kind::StartTimer || c.kind == Kind::StopTimer;
        clears += c.kind == Kind::ClearLog;
    }
    EXPECT_EQ(timers, 2u);
    EXPECT_EQ(clears, 1u);
}

// One language and the complete log expected in it. GoogleTest finds PrintTo by argument-dependent
// lookup, so a failure names the language instead of dumping the parameter.
struct LanguageCase {
    Language language;
    std::vector<LogLine> log;
    friend void PrintTo(const LanguageCase& c, std::ostream* os) {
        *os << (c.language == Language::English ? "English" : "Chinese");
    }
};

class CompleteRunTest : public UpgradeFixture, public ::testing::WithParamInterface<LanguageCase> {
  protected:
    // Puts English back after each language case, even when an ASSERT has ended the test body
    // early. Otherwise the Chinese case could leave its language set for tests that run later in
    // the same process.
    void TearDown() override { SetLanguage(Language::English); }
};

TEST_P(CompleteRunTest, UpgradesAChipInUpgradeModeFromStartToEnd) {
    SetLanguage(GetParam().language);
    const int chip = Prepare(Chip(SimMode::Upgrade), kImageLength);
    const Clock::time_point start = clock.Now();

    EXPECT_TRUE(Run());

    EXPECT_EQ(view.Log(), GetParam().log);
    // The phases by their names, in every language.
    EXPECT_EQ(view.Phases(),
              (std::vector<std::string>{"began pretreatment", "ended pretreatment", "began erase",
                                        "ended erase", "began program", "ended program",
                                        "began verify", "ended verify"}));
    EXPECT_EQ(
        view.Bars(),
        (std::vector<int>{0,  2,  5,  8,  11, 14, 17, 20,  28, 36, 44, 52, 60, 68,  // pretreatment
                          70, 74, 79, 84, 89, 94, 99, 100,                          //
                          0,                                                        // worker
                          0,  0,  1,  1,  2,  3,  3,  4,   5,  5,  6,  6,  7,  8,  8, 9,  // erase
                          20, 80,                                                         // program
                          80,                                                             // verify
                          100}));                                                         // success
    const auto calls = view.Calls();
    ExpectRunFrame(calls, true);
    // One beep, right after the last log line.
    ASSERT_EQ(view.Count(Kind::Beep), 1u);
    EXPECT_EQ(calls[calls.size() - 10].kind, Kind::Beep);
    EXPECT_EQ(calls[calls.size() - 11].kind, Kind::AppendLog);

    // The start time was taken from the run's clock when it began.
    EXPECT_EQ(state.UpgradeStartTime.load(), start);
    EXPECT_EQ(state.UpgradeElapsed(), clock.Now() - start);
    EXPECT_EQ(state.UpgradeBusy, 0u);

    // The chip runs the updater and holds the image.
    EXPECT_EQ(bus.ModeOf(chip), SimMode::Updater);
    const Bytes flash = bus.FlashOf(chip);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + kImageLength), TestImage(kImageLength));
}

const Rgb kRed = kFailureRed;
const Rgb kGreen = kSuccessGreen;

// The texts are spelled out here, tabs and line ends included, instead of being named by StringId.
// An edit to a logged text therefore fails this test until the literal is changed with it.
INSTANTIATE_TEST_SUITE_P(
    BothLanguages, CompleteRunTest,
    ::testing::Values(
        LanguageCase{
            Language::English,
            {
                {"Start the upgrade, Don't plug or unplug USB devices during the process:\r\n",
                 kBlack},
                {" - PRETRATMENT\t", kBlack},
                {"[DONE]\r\n", kBlack},
                {" - ERASE    \t\t", kBlack},
                {"[DONE]\r\n", kBlack},
                {" - PROGRAM  \t\t", kBlack},
                {"[DONE]\r\n", kBlack},
                {" - VERIFY   \t\t", kBlack},
                {"[DONE]\r\n", kBlack},
                {"****** Upgrade Successful ******  \r\n", kGreen},
                {"* Turn off this tool and then power on the device again to load the new "
                 "firmware function. *  ",
                 kBlack},
            }},
        LanguageCase{Language::Chinese,
                     {
                         {"开始升级，过程中请勿插拔USB设备：\r\n", kBlack},
                         {" - 预处理\t", kBlack},
                         {"【完成】\r\n", kBlack},
                         {" - 擦除\t\t", kBlack},
                         {"【完成】\r\n", kBlack},
                         {" - 烧录\t\t", kBlack},
                         {"【完成】\r\n", kBlack},
                         {" - 校验\t\t", kBlack},
                         {"【完成】\r\n", kBlack},
                         {"****** 升级成功！******  \r\n", kGreen},
                         {"* 关闭此工具后再给设备重新上电可加载新固件功能。 *  ", kBlack},
                     }}),
    [](const auto& info) {
        // The result becomes the last part of the test's name. GoogleTest accepts only letters,
        // digits and underscores there, and the names must differ between cases.
        return info.param.language == Language::English ? "English" : "Chinese";
    });

// A chip already in updater mode answers the probe, so the log goes from the start line directly
// to the erase caption, with no pretreatment caption or mark.
TEST_F(WorkerTest, ChipAnsweringTheProbeGetsNoPretreatment) {
    Prepare(Chip(SimMode::Updater), 52);
    EXPECT_TRUE(Run());

    EXPECT_EQ(view.Log(), (std::vector<LogLine>{
                              En(StringId::UpgradeStart, kBlack),
                              En(StringId::CaptionErase, kBlack),
                              En(StringId::Done, kBlack),
                              En(StringId::CaptionProgram, kBlack),
                              En(StringId::Done, kBlack),
                              En(StringId::CaptionVerify, kBlack),
                              En(StringId::Done, kBlack),
                              En(StringId::UpgradeSuccessful, kGreen),
                              En(StringId::PowerCycleAdvice, kBlack),
                          }));
    // The probe, then straight to the erase under id 1.
    const auto record = bus.Record();
    // Guards the three indexed reads below, which would run past the end of a shorter record.
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0].bytes, (Bytes{0x01, 0xB5, 0xFF, 0x01, 0x00, 0x00, 0, 0, 0}));
    EXPECT_EQ(record[1].dir, SimExchange::Dir::Get);
    EXPECT_EQ(record[1].bytes[3], 0x13);
    EXPECT_EQ(record[2].bytes, (Bytes{0x01, 0xFB, 0x00, 0x00, 0x00, 0, 0, 0, 0}));
    // The shortest bar sequence of a successful run here: the worker's 0, then 0 for the single
    // sector that 52 bytes touch, then 80 and 100. No window is full, so no window adds a
    // position.
    EXPECT_EQ(view.Bars(), (std::vector<int>{0, 0, 80, 100}));
}

// A run that fails: what the log shows, where the bar stood when the fail mark was logged.
struct FailureCase {
    // Also serves as the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    SimMode mode;
    std::uint32_t length;
    // Edits the chip's configuration before Prepare receives it, so the fault is in place when the
    // run starts.
    std::function<void(SimChipConfig&)> fault;
    std::vector<StringId> marks;  // Done/Fail marks of the phases that ran, in order
    // The bar position at the moment the fail mark is logged, not the final one: the test expects
    // a failed run to end at 0 in every case.
    int bar_at_fail;
    // Selects the ending of the log: the red help text alone after a failed pretreatment, the
    // banner and the failure line after a later phase.
    bool pretreatment_failed;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailedRunTest : public UpgradeFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRunTest, EndsWithItsFailMarkAndGivesTheControlsBack) {
    const FailureCase& c = GetParam();
    SimChipConfig config = Chip(c.mode);
    c.fault(config);
    Prepare(config, c.length);

    EXPECT_FALSE(Run());

    // Start line, then each phase's caption with its mark, then the ending; the view is told
    // each phase's beginning and its end or failure.
    std::vector<LogLine> expected{En(StringId::UpgradeStart, kBlack)};
    std::vector<std::string> phases;
    const StringId pretreatment_and_phases[] = {StringId::CaptionPretreatment,
                                                StringId::CaptionErase, StringId::CaptionProgram,
                                                StringId::CaptionVerify};
    const char* const keys[] = {"pretreatment", "erase", "program", "verify"};
    const std::size_t first = c.mode == SimMode::Updater ? 1 : 0;
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
        expected.push_back(En(pretreatment_and_phases[first + i], kBlack));
        expected.push_back(En(c.marks[i], c.marks[i] == StringId::Fail ? kRed : kBlack));
        const std::string key = keys[first + i];
        phases.push_back("began " + key);
        phases.push_back(c.marks[i] == StringId::Fail ? "failed " + key + " upgrade_failed"
                                                      : "ended " + key);
    }
    EXPECT_EQ(view.Phases(), phases);
    if (c.pretreatment_failed) {
        expected.push_back(En(StringId::HelpText, kRed));
    } else {
        expected.push_back(En(StringId::UpgradeFailBanner, kRed));
        expected.push_back(En(StringId::UpgradeFailed, kBlack));
    }
    EXPECT_EQ(view.Log(), expected);
    EXPECT_EQ(view.BarWhenLogged(std::string(Text(StringId::Fail))), c.bar_at_fail);
    EXPECT_EQ(view.Bars().back(), 0);
    EXPECT_EQ(view.Count(Kind::Beep), 0u);
    ExpectRunFrame(view.Calls(), false);
    EXPECT_EQ(state.UpgradeBusy, 0u);
}

using S = StringId;
const auto kNoFault = [](SimChipConfig&) {};

// A fault pair holds a command code and which occurrence of it goes wrong, counted from 1. Entries
// in set_faults hit reports sent to the chip, entries in get_faults hit reports fetched from it.
// The occurrence decides which phase fails, so a changed command sequence can move a fault into
// another phase and break the expected marks.
INSTANTIATE_TEST_SUITE_P(
    EveryFailure, FailedRunTest,
    ::testing::Values(
        // Pretreatment: fail mark and help text, bar 0 before the mark, no banner.
        FailureCase{"PretreatmentEraseRefused",
                    SimMode::Upgrade,
                    52,
                    [](SimChipConfig& c) {
                        c.set_faults = {{0xFB, 3}};
                    },
                    {S::Fail},
                    0,
                    true},
        FailureCase{"PretreatmentWriteRefused",
                    SimMode::Upgrade,
                    52,
                    [](SimChipConfig& c) {
                        c.set_faults = {{0xF8, 2}};
                    },
                    {S::Fail},
                    0,
                    true},
        FailureCase{"PretreatmentReadBackFetchFails",
                    SimMode::Upgrade,
                    52,
                    [](SimChipConfig& c) {
                        c.get_faults = {{0xF7, 600}};
                    },
                    {S::Fail},
                    0,
                    true},
        FailureCase{"PretreatmentReadBackDiffersInFirstChunk",
                    SimMode::Upgrade,
                    52,
                    [](SimChipConfig& c) { c.flip_address = 100; },
                    {S::Fail},
                    0,
                    true},
        FailureCase{"ChipNeverLeavesOnRestart",
                    SimMode::Upgrade,
                    52,
                    [](SimChipConfig& c) { c.never_leave = true; },
                    {S::Fail},
                    0,
                    true},
        FailureCase{"ChipNeverReturnsAfterRestart",
                    SimMode::Upgrade,
                    52,
                    [](SimChipConfig& c) { c.return_rule = SimReturn::Never; },
                    {S::Fail},
                    0,
                    true},
        // Erase: the bar stays where the phase left it.
        FailureCase{"SectorEraseRefusedInTheLoop",
                    SimMode::Updater,
                    150000,
                    [](SimChipConfig& c) {
                        // 150000 bytes touch 37 sectors. The 20th erase is sector 19 counted from
                        // 0, and 19 * 10 / 37 rounds down to the expected 5.
                        c.set_faults = {{0xFB, 20}};
                    },
                    {S::Fail},
                    5,
                    false},
        FailureCase{"FirstSectorRefusedWhileExtraSectorAccepted",
                    SimMode::Updater,
                    52,
                    [](SimChipConfig& c) {
                        // Only the first erase is refused and the later one goes through. The run
                        // must still fail, so a good result at the end may not hide the earlier
                        // refusal.
                        c.set_faults = {{0xFB, 1}};
                    },
                    {S::Fail},
                    0,
                    false},
        FailureCase{"ExtraSectorRefused",
                    SimMode::Updater,
                    0xEFFF,
                    [](SimChipConfig& c) {
                        // 0xEFFF bytes touch 15 sectors, so the 16th erase command is the extra
                        // one after the loop. The bar still shows the last sector of the loop: 14
                        // * 10 / 15 rounds down to 9.
                        c.set_faults = {{0xFB, 16}};
                    },
                    {S::Fail},
                    9,
                    false},
        FailureCase{"BusyPollRefused",
                    SimMode::Updater,
                    0x80000,
                    [](SimChipConfig& c) {
                        // An image of 0x80000 bytes is erased with one 0xFF command followed by
                        // 0xFD polls, as the busy test below counts. Here sending the second poll
                        // fails; in the next case fetching the first answer does.
                        c.set_faults = {{0xFD, 2}};
                    },
                    {S::Fail},
                    0,
                    false},
        FailureCase{"BusyPollFetchFails",
                    SimMode::Updater,
                    0x80000,
                    [](SimChipConfig& c) {
                        c.get_faults = {{0xFD, 1}};
                    },
                    {S::Fail},
                    0,
                    false},
        FailureCase{"ChipStaysBusy",
                    SimMode::Updater,
                    0x80000,
                    [](SimChipConfig& c) { c.busy_polls = 1000000; },
                    {S::Fail},
                    19,
                    false},
        // Program: bar 0 before the fail mark.
        FailureCase{"ProgramWindowRefused",
                    SimMode::Updater,
                    150000,
                    [](SimChipConfig& c) {
                        // 150000 bytes make two full windows of 61440 bytes and a tail of 27120,
                        // so the second window command of the run still belongs to program.
                        c.set_faults = {{0xE7, 2}};
                    },
                    {S::Done, S::Fail},
                    0,
                    false},
        FailureCase{"ProgramDataReportRefused",
                    SimMode::Updater,
                    150000,
                    [](SimChipConfig& c) {
                        c.set_faults = {{kDataCode, 20}};
                    },
                    {S::Done, S::Fail},
                    0,
                    false},
        FailureCase{"ProgramTailDataReportRefused",
                    SimMode::Updater,
                    52,
                    [](SimChipConfig& c) {
                        // With 52 bytes there is no full window, so the very first data report
                        // already carries the tail.
                        c.set_faults = {{kDataCode, 1}};
                    },
                    {S::Done, S::Fail},
                    0,
                    false},
        // Verify: the bar stays where program left it.
        FailureCase{"VerifyWindowRefused",
                    SimMode::Updater,
                    150000,
                    [](SimChipConfig& c) {
                        // Program sends three window commands for 150000 bytes, which makes the
                        // fourth the first one of verify. The bar is then still at the 80 where
                        // program ended.
                        c.set_faults = {{0xE7, 4}};
                    },
                    {S::Done, S::Done, S::Fail},
                    80,
                    false},
        FailureCase{"VerifyFetchFails",
                    SimMode::Updater,
                    150000,
                    [](SimChipConfig& c) {
                        // Counts fetched data reports only, so those that program sends do not use
                        // up the 20.
                        c.get_faults = {{kDataCode, 20}};
                    },
                    {S::Done, S::Done, S::Fail},
                    80,
                    false},
        FailureCase{"VerifyByteDiffersInTail",
                    SimMode::Updater,
                    150000,
                    [](SimChipConfig& c) { c.flip_address = 149999; },
                    {S::Done, S::Done, S::Fail},
                    90,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait is bounded by a number of polls: 2499 polls at 100 ms each are the 249900 ms expected
// below. The times compare exactly because the test reads the same clock that the run waits on.
TEST_F(WorkerTest, ChipStaysBusyFailsAfter2499PollsAboutFourMinutesLater) {
    SimChipConfig config = Chip(SimMode::Updater);
    config.busy_polls = 1000000;
    Prepare(config, 0x80000);
    const Clock::time_point start = clock.Now();
    EXPECT_FALSE(Run());
    EXPECT_EQ(Sets(0xFF).size(), 1u);
    EXPECT_EQ(Sets(0xFD).size(), 2499u);
    EXPECT_EQ(Gets(0xFD), 2499u);
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(249900));
    // The bar climbs 0..9 over the first 500 polls, then to 19.
    const auto bars = view.Bars();
    // bars[0] is the worker's 0 before the erase, bars[p] the position after poll p.
    ASSERT_EQ(bars.size(), 1u + 2499u + 1u);
    // Up to poll 500 the bar gains 1 every 50 polls: 49 gives 0, 50 gives 1, 499 gives 9. After
    // that it gains 1 every 200 polls: 699 still gives 10, 700 gives 11, and 2499 gives 10 + 1999
    // / 200, rounded down to 19.
    EXPECT_EQ(bars[49], 0);
    EXPECT_EQ(bars[50], 1);
    EXPECT_EQ(bars[499], 9);
    EXPECT_EQ(bars[500], 10);
    EXPECT_EQ(bars[699], 10);
    EXPECT_EQ(bars[700], 11);
    EXPECT_EQ(bars[2499], 19);
}

// The path is changed after Prepare, so the slot still describes a surveyed chip that can no
// longer be reached under that path. The failure shows up in pretreatment, and the empty record
// proves that not one exchange took place.
TEST_F(WorkerTest, ChipThatFailedToOpenFailsPretreatmentAtTheFirstErase) {
    Prepare(Chip(SimMode::Upgrade), 52);
    state.DeviceSlots[0].Path = "sim:unplugged";
    EXPECT_FALSE(Run());
    EXPECT_EQ(view.Log(), (std::vector<LogLine>{
                              En(StringId::UpgradeStart, kBlack),
                              En(StringId::CaptionPretreatment, kBlack),
                              En(StringId::Fail, kRed),
                              En(StringId::HelpText, kRed),
                          }));
    EXPECT_EQ(view.Bars(), (std::vector<int>{0, 0}));
    EXPECT_TRUE(bus.Record().empty());
    ExpectRunFrame(view.Calls(), false);
}

// No data report and no command that erases, writes or polls an erase among `record`.
void ExpectNothingErasedOrWritten(const std::vector<SimExchange>& record) {
    for (const SimExchange& e : record) {
        EXPECT_EQ(e.dir == SimExchange::Dir::Set && e.bytes.size() == kDataReportSize, false);
        if (e.dir == SimExchange::Dir::Set && e.bytes.size() == kCommandReportSize) {
            for (const std::uint8_t code : {cmd::EraseSector, cmd::EraseChip, cmd::WriteBlock,
                                            cmd::SetTransferWindow, cmd::ReadBusyStatus}) {
                EXPECT_NE(e.bytes[1], code);
            }
        }
    }
}

// An image longer than the flash that the survey read is refused before the first erase, in
// the run's first phase: pretreatment for a chip in upgrade mode, erase for one that runs the
// updater. Nothing that erases or writes reaches the chip, and its flash keeps its bytes.
TEST_F(WorkerTest, AnImageLargerThanTheFlashIsRefusedBeforeAnythingIsErased) {
    constexpr std::uint32_t kFlash = 64 * 1024;
    for (const SimMode mode : {SimMode::Upgrade, SimMode::Updater}) {
        SCOPED_TRACE(mode == SimMode::Upgrade ? "upgrade mode" : "updater mode");
        ManualClock clock;
        SimBus bus(clock, false);
        SharedState state(bus, clock);
        RecordingView view;
        SimChipConfig config = Chip(mode);
        config.flash_size = kFlash;
        const int chip = bus.AddChip(config);
        ASSERT_EQ(DeviceSurvey(state).count, 1);
        EXPECT_EQ(state.DeviceSlots[0].FlashSize, kFlash);
        ASSERT_TRUE(state.Image.AssignImage(TestImage(kFlash + 1)));
        const std::vector<std::uint8_t> before = bus.FlashOf(chip);
        bus.ClearRecord();
        {
            Upgrader upgrader(state, view, StandInUpdater());
            ASSERT_EQ(upgrader.StartUpgrade(), StartResult::Started);
        }
        const std::string too_large = FormatImageTooLarge(kFlash + 1, kFlash);
        EXPECT_EQ(too_large,
                  "The firmware (65,537 bytes) does not fit into this chip's flash (65,536 "
                  "bytes).\r\n");
        std::vector<LogLine> expected{En(StringId::UpgradeStart, kBlack)};
        if (mode == SimMode::Upgrade) {
            expected.push_back(En(StringId::CaptionPretreatment, kBlack));
            expected.push_back(En(StringId::Fail, kRed));
            expected.push_back({too_large, kRed});
        } else {
            expected.push_back(En(StringId::CaptionErase, kBlack));
            expected.push_back(En(StringId::Fail, kRed));
            expected.push_back({too_large, kRed});
            expected.push_back(En(StringId::UpgradeFailBanner, kRed));
            expected.push_back(En(StringId::UpgradeFailed, kBlack));
        }
        EXPECT_EQ(view.Log(), expected);
        const std::string first = mode == SimMode::Upgrade ? "pretreatment" : "erase";
        EXPECT_EQ(view.Phases(), (std::vector<std::string>{
                                     "began " + first, "failed " + first + " image_too_large"}));
        ExpectRunFrame(view.Calls(), false);
        ExpectNothingErasedOrWritten(bus.Record());
        EXPECT_EQ(bus.FlashOf(chip), before);
    }
}

// A job takes only the chips it names with at least its flash: any other chip's run fails on
// its first phase before anything is erased or written, as an image too large does; a chip
// the job is for is upgraded.
TEST_F(WorkerTest, AJobRefusesAChipItIsNotForBeforeAnythingIsErased) {
    constexpr std::uint32_t kFlash = 64 * 1024;
    const ChipId a7{0xA7, 0x13, 0x0A};
    const ChipId b7{0xB7, 0x13, 0x0A};
    struct Case {
        const char* name;
        ChipId chip;
        std::vector<ChipId> job_ids;
        std::uint32_t job_flash;
        bool accepted;
    };
    for (const Case& c : {Case{"another id", b7, {a7}, kFlash, false},
                          Case{"flash too small", a7, {a7, b7}, kFlash + 1, false},
                          Case{"one of its ids", b7, {a7, b7}, kFlash, true}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SimBus bus(clock, false);
        SharedState state(bus, clock);
        RecordingView view;
        SimChipConfig config = Chip(SimMode::Updater);
        config.flash_size = kFlash;
        config.id = c.chip;
        const int chip = bus.AddChip(config);
        ASSERT_EQ(DeviceSurvey(state).count, 1);
        EXPECT_EQ(state.DeviceSlots[0].Id, c.chip);
        ASSERT_TRUE(state.Image.AssignImage(TestImage(4096)));
        state.Required = ChipRequirement{c.job_ids, c.job_flash};
        const std::vector<std::uint8_t> before = bus.FlashOf(chip);
        bus.ClearRecord();
        {
            Upgrader upgrader(state, view, StandInUpdater());
            ASSERT_EQ(upgrader.StartUpgrade(), StartResult::Started);
        }
        if (c.accepted) {
            EXPECT_EQ(view.Phases().back(), "ended verify");
            continue;
        }
        const std::string refusal = FormatChipNotForJob(c.chip, kFlash, *state.Required);
        EXPECT_EQ(view.Log(), (std::vector<LogLine>{
                                  En(StringId::UpgradeStart, kBlack),
                                  En(StringId::CaptionErase, kBlack),
                                  En(StringId::Fail, kRed),
                                  {refusal, kRed},
                                  En(StringId::UpgradeFailBanner, kRed),
                                  En(StringId::UpgradeFailed, kBlack),
                              }));
        EXPECT_EQ(view.Phases(),
                  (std::vector<std::string>{"began erase", "failed erase chip_not_for_job"}));
        ExpectRunFrame(view.Calls(), false);
        ExpectNothingErasedOrWritten(bus.Record());
        EXPECT_EQ(bus.FlashOf(chip), before);
    }
    EXPECT_EQ(FormatChipNotForJob(b7, kFlash, ChipRequirement{{a7, b7}, 2 * 1024 * 1024}),
              "This chip is not one the job is for (identification bytes B7 13 0A, flash 65,536 "
              "bytes; the job takes A7 13 0A / B7 13 0A with at least 2,097,152 bytes of "
              "flash). Nothing was erased or written.\r\n");
}

// An image of exactly the flash size fits: the run keeps the Part's sequence, whose sector
// count reaches one sector past the end of the flash (the chip accepts that erase command and
// has nothing to erase there).
TEST_F(WorkerTest, AnImageOfExactlyTheFlashSizeIsWritten) {
    constexpr std::uint32_t kFlash = 64 * 1024;
    SimChipConfig config = Chip(SimMode::Updater);
    config.flash_size = kFlash;
    const int chip = bus.AddChip(config);
    ASSERT_EQ(DeviceSurvey(state).count, 1);
    LoadImage(kFlash);
    EXPECT_TRUE(Run());
    const auto erases = Sets(cmd::EraseSector);
    // 65536 / 4096 + 1 gives 17 erases, starting at address 0. The last one starts at 16 * 4096 =
    // 0x010000, sent with its high byte first right after the code.
    ASSERT_EQ(erases.size(), kFlash / 4096 + 1);
    EXPECT_EQ(erases.back(), (Bytes{0x01, 0xFB, 0x01, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(bus.FlashOf(chip), TestImage(kFlash));
}

TEST_F(WorkerTest, AChipThatFailedWhileProgrammedIsUpgradedByTheNextRun) {
    // Its flash is erased and partly written: no working firmware. Powered again, its boot
    // code answers in upgrade mode, and a new run starts from the pretreatment.
    SimChipConfig config = Chip(SimMode::Upgrade);
    // The first data report is refused, so program fails after the erase has already succeeded. In
    // the log, index 0 is the start line and pretreatment and erase take two lines each, which
    // puts the program caption at 5 and its mark at 6.
    config.set_faults = {{kDataCode, 1}};
    const int chip = Prepare(config, 5000);
    EXPECT_FALSE(Run());
    EXPECT_EQ(view.Log()[5], En(StringId::CaptionProgram, kBlack));
    EXPECT_EQ(view.Log()[6], En(StringId::Fail, kRed));

    bus.Unplug(chip);
    bus.Plug(chip);
    ASSERT_EQ(Survey(state), 1);
    // Without this, index 1 of the log would still be a line of the failed run. The image is not
    // loaded again; the second run uses the one already in the state.
    view.Clear();
    EXPECT_TRUE(Run());
    EXPECT_EQ(view.Log()[1], En(StringId::CaptionPretreatment, kBlack));
    const Bytes image = TestImage(5000);
    const Bytes flash = bus.FlashOf(chip);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(WorkerTest, AVerifyDifferenceInTheFirstWindowStopsAtOnce) {
    SimChipConfig config = Chip(SimMode::Updater);
    config.flip_address = 5000;  // in the second data report of window 0
    Prepare(config, 150000);
    EXPECT_FALSE(Run());
    // Verify sent one window command and fetched two data reports; nothing more.
    EXPECT_EQ(Sets(0xE7).size(), 3u + 1u);
    EXPECT_EQ(DataReports(SimExchange::Dir::Get).size(), 2u);
}

TEST_F(WorkerTest, RefusedTailWindowCommandIsNotLookedAt) {
    // 0xF000 bytes: one full window, then a tail window of length 0 that carries nothing.
    SimChipConfig config = Chip(SimMode::Updater);
    config.set_faults = {{0xE7, 2}, {0xE7, 4}};  // the tail windows of program and verify
    Prepare(config, 0xF000);
    EXPECT_TRUE(Run());
    // Program and verify each send a full window and a tail window, so indexes 1 and 3 are the
    // refused ones. The start 0xF000 stands high byte first in the report, and the zeros after it
    // leave the window empty. The run succeeds despite both refusals.
    const auto windows = Sets(0xE7);
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[1], (Bytes{0x01, 0xE7, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace kestrun::testing
