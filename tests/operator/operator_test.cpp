// SPDX-License-Identifier: Apache-2.0
// The operator window's behaviour on simulated chips, through a recording window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "image/sha256.h"
#include "operator/elapsed_time.h"
#include "operator_fixture.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;
using Coloured = std::vector<std::pair<std::string, Rgb>>;

Coloured Parts(std::initializer_list<std::pair<StringId, Rgb>> parts) {
    Coloured out;
    for (const auto& [id, colour] : parts) {
        out.emplace_back(En(id), colour);
    }
    return out;
}

const std::vector<Control> kAllControls(kWorkerControls.begin(), kWorkerControls.end());

using OperatorTest = OperatorFixture;

TEST_F(OperatorTest, StartUpShowsTheNotesThePromptAndZeroTime) {
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Open();
    EXPECT_EQ(window.PathField, "Please select firmware...");
    EXPECT_EQ(window.Coloured(), Parts({{StringId::Notes, kFailureRed},
                                        {StringId::Note1, kFailureRed},
                                        {StringId::Note2, kFailureRed}}));
    EXPECT_EQ(window.Panes[1], std::make_pair(std::string("Time :  00 : 00"), kBlack));
    EXPECT_EQ(window.Progress, 0);
    EXPECT_EQ(window.Panes[0].first, "Connected");  // the survey's, not "Ready"
    EXPECT_TRUE(window.Timers.empty());
}

// The survey as the window shows it, with and without chips; the refresh button surveys again.
TEST_F(OperatorTest, SurveyShowsWhetherChipsAreListed) {
    struct Case {
        bool chip;
        const char* pane;
        Rgb colour;
        std::vector<std::string> lines;
        RefreshIcon icon;
    };
    const Case cases[] = {
        {false, "Disconnected", kRed, {}, RefreshIcon::Unlinked},
        {true, "Connected", kSuccessGreen, {"Device01 - Flash：2.0 MB"}, RefreshIcon::Linked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pane);
        ManualClock case_clock;
        SimBus case_bus(case_clock, false);
        SharedState case_state(case_bus, case_clock);
        RecordingWindow case_window;
        case_bus.AddKeyboard();
        if (c.chip) {
            case_bus.AddChip(ChipIn(SimMode::Upgrade, 2 * kMiB));
        }
        case_state.ModeSwitchPending = 1;  // kept by a survey without chips only
        Operator o(case_state, case_window);
        o.OnStartUp();
        EXPECT_EQ(case_window.Panes[0], std::make_pair(std::string(c.pane), c.colour));
        EXPECT_EQ(case_window.LineTexts(), c.lines);
        EXPECT_EQ(case_window.Enabled(Control::DeviceList), c.chip);
        EXPECT_EQ(case_window.Selected, c.chip ? 0 : -1);
        EXPECT_EQ(case_window.Icon, c.icon);
        EXPECT_EQ(case_state.ChipLink.Connected.load(), c.chip ? 1u : 0u);
        EXPECT_EQ(case_state.ModeSwitchPending.load(), c.chip ? 0u : 1u);
    }

    // The refresh button surveys again; the chip has gone meanwhile.
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Open();
    bus.SetRecording(false);
    bus.Unplug(0);
    op->OnRefresh();
    EXPECT_EQ(window.Panes[0].first, "Disconnected");
    EXPECT_TRUE(window.Lines.empty());
}

TEST_F(OperatorTest, NoChipForLackOfAccessSaysSoOnThePane) {
    // A bus whose nodes could not be opened for lack of access rights.
    class DeniedBus final : public HidBus {
      public:
        explicit DeniedBus(HidBus& inner) : inner_(inner) {}
        std::vector<std::string> Enumerate() override { return inner_.Enumerate(); }
        std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override {
            return inner_.Open(path, mode);
        }
        std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
            return inner_.Subscribe(std::move(wake));
        }
        std::string AccessHint(Language) const override {
            return inner_.Enumerate().empty() ? "permission denied: see the README" : "";
        }

      private:
        HidBus& inner_;
    };
    DeniedBus denied(bus);
    SharedState denied_state(denied, clock);
    Operator o(denied_state, window);
    o.OnStartUp();
    EXPECT_EQ(window.Panes[0].first, "Disconnected");
    EXPECT_EQ(window.PaneTips[0], "permission denied: see the README");

    bus.AddChip(ChipIn(SimMode::Upgrade));
    o.OnRefresh();
    EXPECT_EQ(window.Panes[0].first, "Connected");
    EXPECT_EQ(window.PaneTips[0], "");
}

TEST_F(OperatorTest, ListsFlashSizesInListOrder) {
    SimChipConfig no_size = ChipIn(SimMode::Upgrade);
    no_size.set_faults.push_back(SimFault{0xF4, 1});
    bus.AddChip(no_size);
    for (std::uint32_t size : {512u * 1024, kMiB, 3 * kMiB / 2}) {
        bus.AddChip(ChipIn(SimMode::Upgrade, size));
    }
    for (int i = 0; i < 6; ++i) {
        bus.AddChip(ChipIn(SimMode::Upgrade));
    }
    Open();
    EXPECT_EQ(window.LineTexts(), (std::vector<std::string>{
                                      "Device01 - Flash：XX MB",
                                      "Device02 - Flash：512 KB",
                                      "Device03 - Flash：1024 KB",
                                      "Device04 - Flash：1.5 MB",
                                      "Device05 - Flash：2.0 MB",
                                      "Device06 - Flash：2.0 MB",
                                      "Device07 - Flash：2.0 MB",
                                      "Device08 - Flash：2.0 MB",
                                      "Device09 - Flash：2.0 MB",
                                      "Device10 - Flash：2.0 MB",
                                  }));
    EXPECT_EQ(window.Lines[3].path, bus.PathOf(3));
}

// A chip running its firmware arrives beside a listed one: the survey lists the chip before it,
// stops at it with no selection, and the removal and the arrival that follow its restart into
// upgrade mode list both.
TEST_F(OperatorTest, ModeSwitchOnArrivalListsTheChip) {
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Open();
    bus.AddChip(ChipIn(SimMode::Firmware));
    Serve();
    EXPECT_EQ(state.ModeSwitchPending.load(), 1u);
    EXPECT_EQ(window.Panes[0].first, "Connected");
    EXPECT_TRUE(window.Enabled(Control::DeviceList));
    EXPECT_EQ(window.LineTexts(), std::vector<std::string>{"Device01 - Flash：2.0 MB"});
    EXPECT_EQ(window.Selected, -1);

    Settle(1s);  // leaves, returns in upgrade mode
    EXPECT_EQ(window.LineTexts(),
              (std::vector<std::string>{"Device01 - Flash：2.0 MB", "Device02 - Flash：2.0 MB"}));
    EXPECT_EQ(state.ModeSwitchPending.load(), 0u);
    EXPECT_EQ(window.Selected, 0);
    EXPECT_TRUE(window.Enabled(Control::DeviceList));
    EXPECT_EQ(bus.ModeOf(1), SimMode::Upgrade);
}

// The surveys that a chip's arrival runs during a run do nothing; the chip is listed once the
// run has ended.
TEST_F(OperatorTest, AChipArrivingDuringARunIsListedAfterIt) {
    bus.AddChip(ChipIn(SimMode::Updater));
    Open();
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    bus.AddChip(ChipIn(SimMode::Upgrade));
    window.Pump();  // the arrival, handled during the run (the timers wait)
    EXPECT_EQ(window.Lines.size(), 1u);
    WaitForRun();
    EXPECT_EQ(window.Lines.size(), 2u);
    EXPECT_NE(window.LogText().find(En(StringId::UpgradeSuccessful)), std::string::npos);
}

TEST_F(OperatorTest, RemovalKeepsTheSelectionInsideTheList) {
    for (int i = 0; i < 3; ++i) {
        bus.AddChip(ChipIn(SimMode::Upgrade));
    }
    Open();
    op->OnLineSelected(2);
    EXPECT_EQ(state.SelectedDevice.load(), 2);

    struct Step {
        int unplug;
        std::size_t lines;
        int selected_device;
        int selected_line;
    };
    const Step steps[] = {
        {2, 2, 1, 1},   // the selected last entry: the new last one
        {0, 1, 0, 0},   //
        {1, 0, 0, -1},  // the last chip of all: the selection stays
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.unplug);
        bus.Unplug(s.unplug);
        Serve();
        EXPECT_EQ(window.Lines.size(), s.lines);
        EXPECT_EQ(state.SelectedDevice.load(), s.selected_device);
        EXPECT_EQ(window.Selected, s.selected_line);
    }
    EXPECT_FALSE(window.Enabled(Control::DeviceList));
    EXPECT_EQ(window.Panes[0].first, "Disconnected");

    // An arrival never changes SelectedDevice, and ends with the list enabled.
    op->OnLineSelected(-1);
    EXPECT_EQ(state.SelectedDevice.load(), 255);
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Serve();
    EXPECT_EQ(window.Lines.size(), 1u);
    EXPECT_EQ(window.Selected, -1);
    EXPECT_EQ(state.SelectedDevice.load(), 255);
    EXPECT_TRUE(window.Enabled(Control::DeviceList));
}

// With a hundred chips or more the sorted list puts "Device100" between "Device10" and
// "Device11": a line still selects the chip whose number it shows, and sends nothing.
TEST_F(OperatorTest, ALineSelectsTheChipWhoseNumberItShows) {
    SimChipConfig chip = ChipIn(SimMode::Upgrade, 4096);
    for (int i = 0; i < 120; ++i) {
        bus.AddChip(chip);
    }
    Open();
    ASSERT_EQ(window.Lines.size(), 120u);
    EXPECT_EQ(window.Lines[10].text.substr(0, 9), "Device100");
    bus.ClearRecord();
    for (const int number : {1, 10, 11, 100, 120}) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "Device%02d ", number);
        int line = 0;
        while (line < 120 &&
               window.Lines[static_cast<std::size_t>(line)].text.rfind(prefix, 0) != 0) {
            ++line;
        }
        ASSERT_LT(line, 120) << prefix;
        op->OnLineSelected(line);
        EXPECT_EQ(int(state.SelectedDevice.load()), number - 1);
        EXPECT_EQ(window.Lines[static_cast<std::size_t>(line)].path, bus.PathOf(number - 1));
    }
    EXPECT_TRUE(bus.Record().empty());
    // The refresh keeps the chip selected, on its own line.
    op->OnRefresh();
    EXPECT_EQ(window.Lines[static_cast<std::size_t>(window.Selected)].text.substr(0, 9),
              "Device120");
}

TEST_F(OperatorTest, AutomaticUpgradeOfAChipThatSwitchesStartsOnceItIsBack) {
    Open();
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x800));
    op->OnAutoUpgradeClicked(true);
    bus.AddChip(ChipIn(SimMode::Firmware));
    Serve();
    EXPECT_EQ(state.ModeSwitchPending.load(), 1u);
    EXPECT_FALSE(op->UpgradeRunning());
    // Its removal and its return come in one batch: back in upgrade mode on its port, it
    // starts at once, with no quiet period on top.
    Settle(1s);
    EXPECT_EQ(state.ModeSwitchPending.load(), 0u);
    EXPECT_FALSE(window.Timers.contains(OperatorTimer::Settle));
    EXPECT_TRUE(state.UpgradeBusy != 0 || op->UpgradeRunning());
    WaitForRun();
    EXPECT_NE(window.LogText().find(En(StringId::UpgradeSuccessful)), std::string::npos);
    EXPECT_TRUE(window.Messages.empty());
}

TEST_F(OperatorTest, AutomaticUpgradeStartsNothingBesideAListedChipOrWithoutFirmware) {
    struct Case {
        const char* name;
        bool listed_before;
        bool firmware;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"second chip", true, true, {}},
        // Every qualifying arrival asks for firmware; the box stays ticked.
        {"no firmware", false, false, {En(StringId::SelectFirmwareFirst)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock case_clock;
        SimBus case_bus(case_clock, false);
        SharedState case_state(case_bus, case_clock);
        RecordingWindow case_window;
        if (c.listed_before) {
            case_bus.AddChip(ChipIn(SimMode::Upgrade));
        }
        Operator o(case_state, case_window, StandInUpdater());
        o.OnStartUp();
        if (c.firmware) {
            o.OnFirmwareChosen(WriteFirmware("fw.bin", 0x800));
        }
        o.OnAutoUpgradeClicked(true);
        case_bus.AddChip(ChipIn(SimMode::Upgrade));
        case_window.Pump();
        EXPECT_EQ(case_state.DeviceCount.load(), c.listed_before ? 2 : 1);
        EXPECT_FALSE(o.UpgradeRunning());
        EXPECT_EQ(case_window.Messages, c.messages);
        EXPECT_EQ(case_window.LogText(), En(StringId::AutoUpgradeWarning));
        if (!c.listed_before) {
            case_bus.Unplug(0);
            case_window.Pump();
            case_bus.Plug(0);
            case_window.Pump();
            EXPECT_EQ(case_window.Messages.size(), 2u);
        }
    }
}

// A production line: each chip taken away after its upgrade, the next one plugged in. Every
// chip is upgraded exactly once, a removal that leaves one ready chip starts it, and the log
// says when the automatic upgrade waits for the next chip.
TEST_F(OperatorTest, AutomaticUpgradeTakesEveryChipOfALineOnce) {
    Open();
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x800));
    op->OnAutoUpgradeClicked(true);
    bus.QueueChips(ChipIn(SimMode::Firmware), 3, 300ms);
    bus.UnplugWhenProgrammed(200ms);
    // One sector erase of address 0 under report id 1 per run.
    const auto runs = [this] {
        std::vector<int> count(3, 0);
        for (const SimExchange& e : bus.Record()) {
            if (e.dir == SimExchange::Dir::Set && e.bytes.size() == 9 && e.bytes[0] == 1 &&
                e.bytes[1] == 0xFB && e.bytes[2] == 0 && e.bytes[3] == 0 && e.bytes[4] == 0 &&
                e.device < 3) {
                ++count.at(static_cast<std::size_t>(e.device));
            }
        }
        return count;
    };
    for (int i = 0; i < 600 && !(runs() == std::vector<int>{1, 1, 1} && !op->UpgradeRunning());
         ++i) {
        Settle(100ms);
        window.WaitForTask(2ms);
    }
    WaitForRun();
    // Later events change nothing: no chip is upgraded twice.
    for (int i = 0; i < 20; ++i) {
        Settle(100ms);
    }
    WaitForRun();
    EXPECT_EQ(bus.DeviceCount(), 3);
    EXPECT_EQ(runs(), (std::vector<int>{1, 1, 1}));
    const std::string log = window.LogText();
    EXPECT_NE(log.find(En(StringId::AutoUpgradeWaiting)), std::string::npos);
    EXPECT_EQ(log.rfind(En(StringId::AutoUpgradeWaiting)) + En(StringId::AutoUpgradeWaiting).size(),
              log.size());
    EXPECT_TRUE(window.Messages.empty());
}

// Hot-plug events are handled while a message box that an automatic start raised is open (the
// window's thread serves its events under the box), in order; a qualifying arrival meanwhile
// asks again in a box of its own, nested in the first.
TEST_F(OperatorTest, HotPlugIsHandledWhileTheMessageOfAnAutomaticStartIsOpen) {
    Open();
    op->OnAutoUpgradeClicked(true);  // no firmware: every qualifying arrival asks for it
    int open = 0;
    int most_open = 0;
    std::vector<std::string> seen;  // the status pane after each step under a box
    window.WhileMessageShown = [&](const std::string&) {
        most_open = std::max(most_open, ++open);
        if (window.Messages.size() == 1) {
            bus.Unplug(0);
            window.Pump();
            seen.push_back(window.Panes[0].first);
            bus.Plug(0);
            window.Pump();
            seen.push_back(window.Panes[0].first);
        }
        --open;
    };
    bus.AddChip(ChipIn(SimMode::Upgrade));
    window.Pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"Disconnected", "Connected"}));
    EXPECT_EQ(most_open, 2);
    EXPECT_EQ(window.Messages, std::vector<std::string>(2, En(StringId::SelectFirmwareFirst)));
    EXPECT_EQ(window.LineTexts(), std::vector<std::string>{"Device01 - Flash：2.0 MB"});
    EXPECT_TRUE(window.Enabled(Control::DeviceList));
    // Nothing was left waiting for the boxes to close.
    EXPECT_FALSE(window.Pump());
    EXPECT_EQ(window.Messages.size(), 2u);
}

// A close request drops the arrivals and removals still waiting, each of which would survey
// with the survey's sleeps on the window's thread before the window could close: one that
// waits to be handled (a stop signal), and one handled under a message box that an earlier
// event raised.
TEST_F(OperatorTest, ACloseRequestDropsTheEventsStillWaiting) {
    Open();
    for (int i = 0; i < 3; ++i) {
        bus.AddChip(ChipIn(SimMode::Upgrade));
    }
    window.CloseWaiting = true;
    window.Pump();
    EXPECT_TRUE(window.Lines.empty());  // nothing surveyed
    EXPECT_EQ(window.Panes[0].first, "Disconnected");
    window.CloseWaiting = false;
    EXPECT_TRUE(op->OnCloseRequest());
    EXPECT_FALSE(window.Pump());

    bus.Unplug(1);
    bus.Unplug(2);
    window.Pump();  // handled as ever
    EXPECT_EQ(window.Lines.size(), 1u);
    // No firmware: the chip's arrival asks for it in a box, under which the stop comes.
    op->OnAutoUpgradeClicked(true);
    window.WhileMessageShown = [&](const std::string&) { EXPECT_TRUE(op->OnCloseRequest()); };
    for (int i = 0; i < 2; ++i) {
        bus.Unplug(0);
        bus.Plug(0);
    }
    window.Pump();
    EXPECT_EQ(window.Messages, std::vector<std::string>{En(StringId::SelectFirmwareFirst)});
    EXPECT_FALSE(window.Pump());
}

// The wait for the next chip stands on a line of its own after the run's last line, which
// stays as it is; no empty line comes before it.
TEST_F(OperatorTest, TheWaitForTheNextChipFollowsTheRunOnALineOfItsOwn) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> flip;  // a byte that reads back wrong: the verify fails
        StringId last;
    };
    const Case cases[] = {
        {"success", std::nullopt, StringId::PowerCycleAdvice},
        {"failure", 0x40, StringId::UpgradeFailed},
    };
    const std::string firmware = WriteFirmware("fw.bin", 0x100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock case_clock;
        SimBus case_bus(case_clock, false);
        SharedState case_state(case_bus, case_clock);
        RecordingWindow case_window;
        Operator o(case_state, case_window, StandInUpdater());
        o.OnStartUp();
        o.OnFirmwareChosen(firmware);
        o.OnAutoUpgradeClicked(true);
        SimChipConfig chip = ChipIn(SimMode::Updater);
        if (c.flip) {
            chip.flip_address = *c.flip;
        }
        case_bus.AddChip(chip);
        case_window.Pump();
        ASSERT_TRUE(o.UpgradeRunning());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((o.UpgradeRunning() || case_window.Timers.contains(OperatorTimer::RunEnd)) &&
               std::chrono::steady_clock::now() < deadline) {
            case_window.WaitForTask(2ms);
            case_window.Pump();
            if (case_window.Timers.contains(OperatorTimer::RunEnd)) {
                o.OnTimer(OperatorTimer::RunEnd);
            }
        }
        ASSERT_FALSE(o.UpgradeRunning());
        o.JoinWorker();
        const Coloured log = case_window.Coloured();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(Coloured(log.end() - 2, log.end()),
                  Parts({{c.last, kBlack}, {StringId::AutoUpgradeWaiting, kBlack}}));
        // As lines: the run's last one, the wait, nothing after.
        std::vector<std::string> lines;
        const std::string text = case_window.LogText();
        for (std::size_t from = 0;;) {
            const std::size_t end = text.find("\r\n", from);
            lines.push_back(text.substr(from, end - from));
            if (end == std::string::npos) {
                break;
            }
            from = end + 2;
        }
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], En(c.last));
        EXPECT_EQ(lines[lines.size() - 2],
                  "Automatic upgrade: waiting for the next chip (remove the upgraded chip, then "
                  "attach the next one).");
        EXPECT_EQ(lines.back(), "");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 1);
    }
}

// A note that comes during a run waits until the log's line is complete, so that a phase
// caption keeps its mark; one that finds the run's last line open when the run ends, or the
// log's last line open between runs, begins a line of its own (and the wait for the next chip
// after it needs no line break of its own then).
TEST_F(OperatorTest, ANoteDuringARunWaitsForTheLineToEnd) {
    bus.AddChip(ChipIn(SimMode::Updater));
    Open();
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
    op->OnAutoUpgradeClicked(true);
    const auto from_elsewhere = [this](const std::string& text) {
        std::thread([this, text] { op->Note(text); }).join();
    };
    // The worker waits for each of its window calls: serve them one at a time.
    const auto serve_until = [this](StringId id) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((window.Log.empty() || window.Log.back().text != En(id)) &&
               std::chrono::steady_clock::now() < deadline) {
            window.WaitForTask(2ms);
            window.Pump();
        }
        ASSERT_EQ(window.Log.back().text, En(id));
    };
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    serve_until(StringId::CaptionErase);
    // Posted, the first reaches the window's thread after the second, told there.
    from_elsewhere("USB port 1-2 is in use by another program.\r\n");
    op->Note("A note without its line break");
    serve_until(StringId::PowerCycleAdvice);
    from_elsewhere("Late note.");
    WaitForRun();
    const Rgb red = kFailureRed;
    EXPECT_EQ(window.Coloured(), (Coloured{
                                     {En(StringId::UpgradeStart), kBlack},
                                     {En(StringId::CaptionErase), kBlack},
                                     {En(StringId::Done), kBlack},
                                     {"A note without its line break\r\n", red},
                                     {"USB port 1-2 is in use by another program.\r\n", red},
                                     {En(StringId::CaptionProgram), kBlack},
                                     {En(StringId::Done), kBlack},
                                     {En(StringId::CaptionVerify), kBlack},
                                     {En(StringId::Done), kBlack},
                                     {En(StringId::UpgradeSuccessful), kSuccessGreen},
                                     {En(StringId::PowerCycleAdvice), kBlack},
                                     {"\r\nLate note.\r\n", red},
                                     {En(StringId::AutoUpgradeWaiting).substr(2), kBlack},
                                 }));

    // Between runs: after the warning's open line, and after a complete one.
    op->OnAutoUpgradeClicked(true);
    from_elsewhere("One.");
    op->Note("Two.\r\n");
    EXPECT_EQ(window.LogText(), En(StringId::AutoUpgradeWarning) + "\r\nTwo.\r\n");
    window.Pump();
    EXPECT_EQ(window.LogText(), En(StringId::AutoUpgradeWarning) + "\r\nTwo.\r\nOne.\r\n");
}

TEST_F(OperatorTest, StartChecksTheChipBeforeTheFirmware) {
    struct Case {
        bool chip;
        bool firmware;
        StartResult result;
        StringId message;
    };
    const Case cases[] = {
        {false, false, StartResult::NoChip, StringId::DeviceNotConnected},
        {false, true, StartResult::NoChip, StringId::DeviceNotConnected},
        {true, false, StartResult::NoFirmware, StringId::SelectFirmwareFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chip << c.firmware);
        ManualClock case_clock;
        SimBus case_bus(case_clock, false);
        SharedState case_state(case_bus, case_clock);
        RecordingWindow case_window;
        if (c.chip) {
            case_bus.AddChip(ChipIn(SimMode::Upgrade));
        }
        Operator o(case_state, case_window);
        o.OnStartUp();
        if (c.firmware) {
            o.OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
        }
        EXPECT_EQ(o.OnStart(), c.result);
        EXPECT_EQ(case_window.Messages, std::vector<std::string>{En(c.message)});
        EXPECT_FALSE(o.UpgradeRunning());
    }
}

TEST_F(OperatorTest, FullRunLogsEveryPhaseAndGivesTheControlsBack) {
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Open();
    const std::string firmware = WriteFirmware("fw.bin", 0x3000);
    op->OnFirmwareChosen(firmware);
    EXPECT_EQ(window.PathField, firmware);

    ASSERT_EQ(op->OnStart(), StartResult::Started);
    EXPECT_EQ(op->OnStart(), StartResult::Busy);  // ignored while the run goes on
    // The worker waits for this thread to carry out its window calls: the controls go, then
    // the elapsed time starts.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!window.Timers.contains(OperatorTimer::Elapsed) &&
           std::chrono::steady_clock::now() < deadline) {
        window.WaitForTask(10ms);
        window.Pump();
    }
    ASSERT_TRUE(window.Timers.contains(OperatorTimer::Elapsed));
    for (Control control : kAllControls) {
        EXPECT_FALSE(window.Enabled(control)) << int(control);
    }
    WaitForRun();

    EXPECT_EQ(window.Coloured(), Parts({
                                     {StringId::UpgradeStart, kBlack},
                                     {StringId::CaptionPretreatment, kBlack},
                                     {StringId::Done, kBlack},
                                     {StringId::CaptionErase, kBlack},
                                     {StringId::Done, kBlack},
                                     {StringId::CaptionProgram, kBlack},
                                     {StringId::Done, kBlack},
                                     {StringId::CaptionVerify, kBlack},
                                     {StringId::Done, kBlack},
                                     {StringId::UpgradeSuccessful, kSuccessGreen},
                                     {StringId::PowerCycleAdvice, kBlack},
                                 }));
    EXPECT_EQ(window.Progress, 100);
    EXPECT_EQ(window.Beeps, 1);
    EXPECT_TRUE(window.Timers.empty());
    for (Control control : kAllControls) {
        EXPECT_TRUE(window.Enabled(control)) << int(control);
    }
    EXPECT_TRUE(window.Messages.empty());
    EXPECT_EQ(bus.FlashOf(0).at(kCodeOffset + 1), std::uint8_t{14});
}

TEST_F(OperatorTest, FailedRunEndsWithTheBannerAndNoBeep) {
    SimChipConfig chip = ChipIn(SimMode::Updater);
    chip.flip_address = 0x40;
    bus.AddChip(chip);
    Open();
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    WaitForRun();
    // A chip that runs the updater needs no pretreatment: no line for it.
    EXPECT_EQ(window.Coloured(), Parts({
                                     {StringId::UpgradeStart, kBlack},
                                     {StringId::CaptionErase, kBlack},
                                     {StringId::Done, kBlack},
                                     {StringId::CaptionProgram, kBlack},
                                     {StringId::Done, kBlack},
                                     {StringId::CaptionVerify, kBlack},
                                     {StringId::Fail, kFailureRed},
                                     {StringId::UpgradeFailBanner, kFailureRed},
                                     {StringId::UpgradeFailed, kBlack},
                                 }));
    EXPECT_EQ(window.Progress, 0);
    EXPECT_EQ(window.Beeps, 0);
    EXPECT_TRUE(window.Enabled(Control::StartUpgrade));
}

TEST_F(OperatorTest, LoadingFirmwareShowsThePathOrTheMessage) {
    Open();
    const std::string prompt = "Please select firmware...";
    const std::string good = WriteFirmware("FW.BIN", 0x40);
    // Bytes 3-5 empty and n = 3: header-carrying and out of range.
    std::ofstream((Scratch() / "fw.Hex").string()) << ":03000000020003F8\n:00000001FF\n";
    struct Case {
        std::string file;
        std::string message;  // empty: loaded
        std::string path_field;
        std::uint32_t length;
    };
    const Case cases[] = {
        {good, "", good, 0x40 + 52},
        {(Scratch() / "fw.Hex").string(), "Range Error!\n", good, 0},  // the path stays
        {(Scratch() / "fw.txt").string(), "Wrong firmware type!\n", prompt, 0},
        {(Scratch() / "missing.bin").string(), "Open firmware failed!\n", prompt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        window.Messages.clear();
        op->OnFirmwareChosen(c.file);
        EXPECT_EQ(window.Messages,
                  c.message.empty() ? std::vector<std::string>{} : std::vector{c.message});
        EXPECT_EQ(window.PathField, c.path_field);
        EXPECT_EQ(state.Image.ImageLength(), c.length);
    }
    // A relative name is shown as the full path.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(Scratch());
    op->OnFirmwareChosen("FW.BIN");
    std::filesystem::current_path(was);
    EXPECT_EQ(window.PathField, good);
}

// The file named at start loads once the window serves its events, so that a failure's
// message shows over the window.
TEST_F(OperatorTest, AFileNamedAtStartLoadsOnceTheWindowIsUp) {
    const std::string good = WriteFirmware("fw.bin", 0x40);
    Open(good);
    EXPECT_EQ(window.PathField, "Please select firmware...");
    window.Pump();
    EXPECT_EQ(window.PathField, good);
    EXPECT_EQ(state.Image.ImageLength(), 0x40u + 52);

    op.reset();
    window.Messages.clear();
    Open((Scratch() / "missing.hex").string());
    EXPECT_TRUE(window.Messages.empty());
    window.Pump();
    EXPECT_EQ(window.Messages, std::vector<std::string>{"Open firmware failed!\n"});
    EXPECT_EQ(state.Image.ImageLength(), 0u);
}

// A job fixes the firmware: its file loads at start when it is the one pinned and the path
// field names the job; Select Firmware and a dropped file are refused with a message; only the
// chips the job is for are upgraded. A file that is not the one pinned is not loaded at all.
TEST_F(OperatorTest, AJobLocksTheFirmwareAndLoadsOnlyThePinnedFile) {
    bus.AddChip(ChipIn(SimMode::Updater));
    const std::string firmware = WriteFirmware("fw.bin", 0x100);
    const std::string bytes = [&] {
        std::ifstream in(firmware, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    Job job;
    job.name = "line 3";
    job.firmware = {"fw.bin", bytes.size(),
                    Sha256Hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))};
    job.chips = {{{0xB7, 0x13, 0x0A}}, 0};
    const std::string refusal =
        "The job line 3 fixes the firmware: no other file can be chosen while it is loaded.";

    Open(firmware);
    op->SetJob(job);
    window.Pump();
    EXPECT_EQ(window.PathField, "Job line 3: " + firmware);
    EXPECT_EQ(state.Image.ImageLength(), 0x100u + 52);
    EXPECT_FALSE(op->OnSelectFirmware());
    const std::string other = WriteFirmware("other.bin", 0x200);
    EXPECT_TRUE(op->TakesDroppedFile(other));  // the drop comes through, to be refused
    EXPECT_FALSE(op->OnFirmwareChosen(other));
    EXPECT_EQ(window.Messages, (std::vector<std::string>{refusal, refusal}));
    EXPECT_EQ(state.Image.ImageLength(), 0x100u + 52);
    // The A7 chip attached is not one the job is for.
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    WaitForRun();
    EXPECT_NE(window.LogText().find("This chip is not one the job is for"), std::string::npos);

    job.firmware.sha256[0] = job.firmware.sha256[0] == '0' ? '1' : '0';
    op.reset();
    window.Messages.clear();
    Open(firmware);
    op->SetJob(job);
    window.Pump();
    EXPECT_EQ(state.Image.ImageLength(), 0u);
    ASSERT_EQ(window.Messages.size(), 1u);
    EXPECT_TRUE(window.Messages[0].starts_with(
        "The firmware file is not the one the job pins; nothing will be written.\r\n" + firmware +
        "\r\nSHA-256 "))
        << window.Messages[0];
    EXPECT_EQ(op->OnStart(), StartResult::NoFirmware);
}

// A file is taken (chosen, dropped) only while no run goes on; a drop only of a firmware file.
TEST_F(OperatorTest, FirmwareIsTakenOnlyBetweenRuns) {
    bus.AddChip(ChipIn(SimMode::Updater));
    Open();
    const std::string first = WriteFirmware("a.bin", 0x100);
    const std::string second = WriteFirmware("b.bin", 0x200);
    for (const auto& [name, dropped] : {std::pair{"a.bin", true}, std::pair{"B.HEX", true},
                                        std::pair{"notes.txt", false}, std::pair{"bin", false}}) {
        EXPECT_EQ(op->TakesDroppedFile((Scratch() / name).string()), dropped) << name;
    }
    EXPECT_TRUE(op->OnFirmwareChosen(first));
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    EXPECT_FALSE(op->TakesDroppedFile(second));
    EXPECT_FALSE(op->OnFirmwareChosen(second));
    EXPECT_EQ(window.PathField, first);
    EXPECT_EQ(state.Image.ImageLength(), 0x100u + 52);
    WaitForRun();
    EXPECT_TRUE(op->TakesDroppedFile(second));
    EXPECT_TRUE(op->OnFirmwareChosen(second));
    EXPECT_EQ(state.Image.ImageLength(), 0x200u + 52);
}

TEST_F(OperatorTest, TickingAutomaticUpgradeShowsTheWarning) {
    Open();
    op->OnAutoUpgradeClicked(true);
    EXPECT_EQ(window.Coloured(), Parts({{StringId::AutoUpgradeWarning, kFailureRed}}));
    op->OnAutoUpgradeClicked(false);  // unticking changes nothing
    EXPECT_EQ(window.Coloured(), Parts({{StringId::AutoUpgradeWarning, kFailureRed}}));
    op->OnClear();
    EXPECT_TRUE(window.Log.empty());
    op->OnViewNotes();
    EXPECT_EQ(window.LogText(), En(StringId::Notes) + En(StringId::Note1) + En(StringId::Note2));
}

// The focus rule: lines from the window's thread keep the view while the log has the focus;
// the worker's always come into view.
TEST_F(OperatorTest, LogLinesScrollUnlessTheLogHasTheFocus) {
    bus.AddChip(ChipIn(SimMode::Updater));
    Open();
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
    for (const bool focus : {false, true}) {
        SCOPED_TRACE(focus);
        window.LogFocus = focus;
        op->OnViewNotes();
        for (const auto& part : window.Log) {
            EXPECT_EQ(part.scroll, !focus);
        }
        op->OnAutoUpgradeClicked(true);
        EXPECT_EQ(window.Log.back().scroll, !focus);
        op->OnAutoUpgradeClicked(false);
    }
    window.LogFocus = true;
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    WaitForRun();
    ASSERT_FALSE(window.Log.empty());
    for (const auto& part : window.Log) {
        EXPECT_TRUE(part.scroll) << part.text;
    }
}

TEST(ElapsedTime, FormatShowsMinutesAndSecondsOnly) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Time :  00 : 00"},
        {10, "Time :  00 : 10"},
        {3725, "Time :  02 : 05"},  // hours are not shown
        {-5, "Time :  00 : -5"},
    };
    for (const auto& [seconds, english] : cases) {
        EXPECT_EQ(FormatElapsedTime(Text(StringId::ElapsedTimeFormat, Language::English), seconds),
                  english);
    }
    EXPECT_EQ(FormatElapsedTime(Text(StringId::ElapsedTimeFormat, Language::Chinese), 65),
              "用时 :  01 : 05");
}

TEST_F(OperatorTest, ElapsedTimeFollowsTheMonotonicClock) {
    Open();
    state.UpgradeStartTime = clock.Now();
    clock.Advance(3725s);
    op->OnTimer(OperatorTimer::Elapsed);
    EXPECT_EQ(window.Panes[1], std::make_pair(std::string("Time :  02 : 05"), kBlack));
}

// A close request during a run shows the notice, at every request, and the window closes once
// the run has ended well; after a failure it stays, showing the failure, until closed again.
// The view hears when a run goes on (to hold off the end of the session meanwhile).
class CloseDuringARunTest : public OperatorFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseDuringARunTest, WaitsForItsEnd) {
    const bool fails = GetParam();
    SimChipConfig chip = ChipIn(SimMode::Updater);
    if (fails) {
        chip.flip_address = 0x40;  // the verify fails
    }
    bus.AddChip(chip);
    Open();
    EXPECT_TRUE(op->OnCloseRequest());  // no run: closes at once
    EXPECT_TRUE(window.Notice.empty());

    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    EXPECT_EQ(window.RunActive, std::vector<bool>{true});
    EXPECT_FALSE(op->OnCloseRequest());
    window.HideCloseNotice();  // the operator puts it away and asks again
    EXPECT_FALSE(op->OnCloseRequest());
    EXPECT_EQ(window.NoticesShown, 2);
    EXPECT_NE(window.Notice.find("upgrade is in progress"), std::string::npos);
    EXPECT_FALSE(window.Closed);
    WaitForRun();
    EXPECT_EQ(window.RunActive, (std::vector<bool>{true, false}));
    EXPECT_TRUE(window.Notice.empty());
    const StringId banner = fails ? StringId::UpgradeFailed : StringId::UpgradeSuccessful;
    EXPECT_NE(window.LogText().find(En(banner)), std::string::npos);
    EXPECT_EQ(window.Closed, !fails);
    if (fails) {
        EXPECT_TRUE(op->OnCloseRequest());  // seen: now it closes
    }
}

INSTANTIATE_TEST_SUITE_P(Run, CloseDuringARunTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Failed" : "Succeeded";
                         });

}  // namespace
}  // namespace kestrun::testing
