// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

using Kind = ViewCall::Kind;
using StartTest = UpgradeFixture;

// Checks when StartUpgrade may begin a run and that at most one worker exists at a time. The
// refusal cases set up chip, firmware and busy flag and expect a result and messages but no worker
// and no traffic to the chip. The other tests use real worker threads: the recording view can hold
// a worker inside ClearLog, which keeps a run going for as long as a test needs. Such a test has
// to call Hold before the start and Release before Join, or Join would wait forever.
struct RefusalCase {
    const char* name;
    bool chip;
    bool firmware;
    // Sets only the flag in the shared state; no worker runs behind it.
    bool busy;
    StartResult result;
    // In the order shown; empty means that the start is refused silently.
    std::vector<StringId> messages;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class StartRefusalTest : public UpgradeFixture,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusalTest, RefusesWithoutStartingARun) {
    const RefusalCase& c = GetParam();
    if (c.chip) {
        bus.AddChip(Chip(SimMode::Updater));
    }
    // Also run without a chip: it then leaves a device count of 0 and the link marked as not
    // connected.
    Survey(state);
    if (c.firmware) {
        LoadImage(52);
    }
    state.UpgradeBusy = c.busy ? 1 : 0;
    bus.ClearRecord();
    {
        // The inner scope destroys the upgrader before the checks below, so they also cover
        // whatever its destruction does.
        Upgrader upgrader(state, view);
        EXPECT_EQ(upgrader.StartUpgrade(), c.result);
        EXPECT_FALSE(upgrader.WorkerRunning());
    }
    std::vector<StringId> shown;
    for (const ViewCall& call : view.Calls()) {
        // Any call other than a message, such as clearing the log or starting the timer, would
        // mean that a run had begun.
        ASSERT_EQ(call.kind, Kind::ShowMessage);
        shown.push_back(call.message);
    }
    EXPECT_EQ(shown, c.messages);
    // A refusal leaves the flag as it was: it neither sets a clear one nor clears the one that
    // belongs to a run going on.
    EXPECT_EQ(state.UpgradeBusy, c.busy ? 1u : 0u);
    EXPECT_TRUE(bus.Record().empty());
}

// Three of the cases fail two checks at once; the result they expect shows which check comes
// first.
INSTANTIATE_TEST_SUITE_P(Checks, StartRefusalTest,
                         ::testing::Values(
                             // The chip is checked first, then the firmware, then a run going on.
                             RefusalCase{"NoChipAndNoFirmware",
                                         false,
                                         false,
                                         false,
                                         StartResult::NoChip,
                                         {StringId::DeviceNotConnected}},
                             RefusalCase{"NoChipButFirmware",
                                         false,
                                         true,
                                         false,
                                         StartResult::NoChip,
                                         {StringId::DeviceNotConnected}},
                             RefusalCase{"ChipButNoFirmware",
                                         true,
                                         false,
                                         false,
                                         StartResult::NoFirmware,
                                         {StringId::SelectFirmwareFirst}},
                             RefusalCase{"NoChipWhileBusy",
                                         false,
                                         true,
                                         true,
                                         StartResult::NoChip,
                                         {StringId::DeviceNotConnected}},
                             RefusalCase{"NoFirmwareWhileBusy",
                                         true,
                                         false,
                                         true,
                                         StartResult::NoFirmware,
                                         {StringId::SelectFirmwareFirst}},
                             RefusalCase{"RunGoingOn", true, true, true, StartResult::Busy, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two chips listed with the second selected; both leave at once (a hub unplugged) and one
// comes back. The selection still points past the list: a start opens nothing and says that
// no chip is connected.
TEST_F(StartTest, AStalePastTheListSelectionOpensNothing) {
    bus.AddChip(Chip(SimMode::Updater));
    bus.AddChip(Chip(SimMode::Updater));
    ASSERT_EQ(Survey(state), 2);
    state.SelectedDevice = 1;
    LoadImage(52);
    bus.Unplug(0);
    bus.Unplug(1);
    bus.Plug(0);
    // The fixture's Survey resets the selection to 0, so the old value is kept and put back after
    // it. That leaves selection 1 with a count of 1, where only index 0 is valid.
    const std::uint8_t selected = state.SelectedDevice;
    ASSERT_EQ(Survey(state), 1);
    state.SelectedDevice = selected;
    bus.ClearRecord();
    Upgrader upgrader(state, view);
    EXPECT_EQ(upgrader.StartUpgrade(), StartResult::NoChip);
    EXPECT_FALSE(upgrader.WorkerRunning());
    ASSERT_EQ(view.Calls().size(), 1u);
    EXPECT_EQ(view.Calls()[0].message, StringId::DeviceNotConnected);
    EXPECT_TRUE(bus.Record().empty());
}

TEST_F(StartTest, ASecondStartDuringARunChangesNothing) {
    Prepare(Chip(SimMode::Updater), 52);
    Upgrader upgrader(state, view);
    // Has to come before the start, or the worker could pass ClearLog before the hold is set.
    view.Hold();
    ASSERT_EQ(upgrader.StartUpgrade(), StartResult::Started);
    view.WaitUntilHeld();
    EXPECT_TRUE(upgrader.WorkerRunning());
    EXPECT_EQ(state.UpgradeBusy, 1u);
    // The worker is blocked in ClearLog while these are taken and compared, so any growth could
    // only come from the second start.
    const auto calls = view.Calls();
    const auto record = bus.Record().size();

    EXPECT_EQ(upgrader.StartUpgrade(), StartResult::Busy);
    EXPECT_EQ(view.Calls().size(), calls.size());
    EXPECT_EQ(bus.Record().size(), record);

    view.Release();
    upgrader.Join();
    EXPECT_FALSE(upgrader.WorkerRunning());
    EXPECT_EQ(view.Count(Kind::ClearLog), 1u);
    EXPECT_EQ(view.Count(Kind::RunFinished), 1u);
    EXPECT_EQ(state.UpgradeBusy, 0u);

    // Once the run has ended, the next start runs again.
    view.Clear();
    // The hold was lifted by Release, so this run goes through without stopping. The view was
    // cleared first so that the count below covers this run alone.
    EXPECT_EQ(upgrader.StartUpgrade(), StartResult::Started);
    upgrader.Join();
    EXPECT_EQ(view.Of(Kind::RunFinished).size(), 1u);
    EXPECT_TRUE(view.Of(Kind::RunFinished)[0].flag);
}

// A view that asks for another start while the worker reports the end of its run, as an
// automatic upgrade on a chip's arrival could.
class RestartingView : public RecordingView {
  public:
    // Not owned. It is set after construction, because the upgrader itself needs the view first,
    // and before the start, because RunFinished uses it unchecked.
    Upgrader* upgrader = nullptr;
    // Empty until RunFinished is called. Read it only after Join, as the worker's report writes
    // it.
    std::optional<StartResult> during_finish;
    void RunFinished(bool success) override {
        // Asks before the base class records the call, so the attempt falls inside the worker's
        // report.
        during_finish = upgrader->StartUpgrade();
        RecordingView::RunFinished(success);
    }
};

TEST_F(StartTest, NoSecondWorkerWhileTheFirstReportsItsEnd) {
    bus.AddChip(Chip(SimMode::Updater));
    Survey(state);
    LoadImage(52);
    // Declared before the upgrader, so it is destroyed after it and outlives the reference the
    // upgrader was given.
    RestartingView restarting;
    Upgrader upgrader(state, restarting);
    restarting.upgrader = &upgrader;
    ASSERT_EQ(upgrader.StartUpgrade(), StartResult::Started);
    upgrader.Join();
    // An empty optional does not equal Busy, so this also fails if the run never reported its end.
    EXPECT_EQ(restarting.during_finish, StartResult::Busy);
    EXPECT_EQ(restarting.Count(Kind::ClearLog), 1u);
    // The run counts as busy throughout RunFinished, but the flag is clear by the time Join
    // returns.
    EXPECT_EQ(state.UpgradeBusy, 0u);
}

TEST_F(StartTest, StartsFromTwoThreadsAtOnceGiveOneWorker) {
    Prepare(Chip(SimMode::Updater), 52);
    Upgrader upgrader(state, view);
    // Without the hold the first run could end while the threads are still pressing, and a later
    // press would rightly start another.
    view.Hold();

    std::atomic<bool> go{false};
    std::atomic<int> started{0}, busy{0};
    const auto press = [&] {
        // Both threads spin here until `go` is set, so that their first presses come as close
        // together as possible.
        while (!go) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 2000; ++i) {
            const StartResult r = upgrader.StartUpgrade();
            started += r == StartResult::Started;
            busy += r == StartResult::Busy;
        }
    };
    std::thread a(press), b(press);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(started, 1);
    // Two threads with 2000 presses each make 4000 calls: one starts the run and the other 3999
    // find it busy. The exact sum also rules out any other result.
    EXPECT_EQ(busy, 3999);

    // Released only after both threads have finished, so the one run spans all the presses.
    view.Release();
    upgrader.Join();
    EXPECT_EQ(view.Count(Kind::ClearLog), 1u);
    EXPECT_EQ(view.Count(Kind::StartTimer), 1u);
    EXPECT_EQ(view.Count(Kind::RunFinished), 1u);
}

}  // namespace
}  // namespace kestrun::testing
