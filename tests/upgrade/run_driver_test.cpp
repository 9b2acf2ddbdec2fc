// SPDX-License-Identifier: Apache-2.0
// The run driver: what counts as started, what a run's events do once it has ended, and
// starts that are refused.
#include <gtest/gtest.h>

#include <memory>

#include "upgrade/run_driver.h"
#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

using Kind = RunDriver::Step::Kind;

struct RunDriverTest : UpgradeFixture {
    std::unique_ptr<HidSubscription> events = bus.Subscribe([] {});
    Upgrader upgrader{state, view, StandInUpdater()};
    RunDriver driver{state, upgrader};

    // The events waiting, told to the driver (a survey when one is news).
    void Look() { driver.SeenAll(events->Take()); }
    // A run ends: its worker returns, then what happened meanwhile takes effect.
    void AwaitRun() {
        upgrader.Join();
        Look();
        driver.Finished();
    }
};

TEST_F(RunDriverTest, AChipIsStartedOncePerAttachmentEvenWhenItLeavesRightAfterItsRun) {
    const int chip = bus.AddChip(Chip(SimMode::Updater));
    LoadImage(52);
    Look();
    ASSERT_EQ(driver.Next(true).kind, Kind::Started);
    EXPECT_TRUE(driver.InRun());
    AwaitRun();
    // Still attached: not started again, whatever is looked at.
    driver.Survey();
    EXPECT_EQ(driver.Next(true).kind, Kind::Settled);

    // Taken away the moment its run has ended, before anyone looked: it counts as gone, and is
    // started again when it comes back.
    ASSERT_EQ(driver.Start(), StartResult::Started);
    upgrader.Join();
    bus.Unplug(chip);
    Look();  // still in the run for the driver: kept
    EXPECT_FALSE(driver.Finished());
    bus.Plug(chip);
    Look();
    EXPECT_EQ(driver.Next(true).kind, Kind::Started);
    AwaitRun();
    const auto finished = view.Of(ViewCall::Kind::RunFinished);
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_TRUE(finished[0].flag && finished[1].flag && finished[2].flag);
}

TEST_F(RunDriverTest, ARefusedStartLeavesTheChipForTheNextSurvey) {
    bus.AddChip(Chip(SimMode::Updater));
    Look();
    const RunDriver::Step refused = driver.Next(true);
    EXPECT_EQ(refused.kind, Kind::Refused);
    EXPECT_EQ(refused.start, StartResult::NoFirmware);
    EXPECT_FALSE(driver.InRun());

    LoadImage(52);
    EXPECT_EQ(driver.Next(true).kind, Kind::Settled);  // nothing new looked at since
    driver.Survey();
    EXPECT_EQ(driver.Next(true).kind, Kind::Started);
    AwaitRun();

    // No chip selected: refused, nothing marked.
    state.SelectedDevice = 0xFF;
    EXPECT_EQ(driver.Start(), StartResult::NoChip);
    EXPECT_FALSE(driver.InRun());
}

}  // namespace
}  // namespace kestrun::testing
