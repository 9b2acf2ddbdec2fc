// SPDX-License-Identifier: Apache-2.0
// Following the chips' switch into upgrade mode on simulated chips, as the command line does: a
// survey at start, then one after every batch of hot-plug events, until the chips settle.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/survey.h"
#include "sim/sim_bus.h"
#include "upgrade/auto_upgrade.h"
#include "upgrade_fixture.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;
using Status = ModeSwitchFollower::Status;

// One follow of a switch over `bus` (the simulated bus itself, or a view of it without ports).
class Follow {
  public:
    Follow(SimBus& sim, HidBus& bus, ManualClock& clock)
        : sim_(sim), clock_(clock), state_(bus, clock), events_(bus.Subscribe([] {})) {
        Survey();
    }

    // A survey, as one run by a hot-plug event.
    void Survey() {
        const SurveyResult result = DeviceSurvey(state_);
        follower_.Surveyed(state_, result.lines.size(), clock_.Now());
        last_survey_ = clock_.Now();
    }

    // Lets chip time pass in steps of `step` (shorter where the follower asks to look again
    // sooner); after each step, the hot-plug events that came, then a survey if any came.
    // Until the follower settles or gives up, or a minute has passed.
    Status Run(std::chrono::milliseconds step) {
        const Clock::time_point end = clock_.Now() + 60s;
        Status status = Status::Following;
        while ((status = follower_.Check(clock_.Now())) == Status::Following &&
               clock_.Now() < end) {
            clock_.Advance(std::clamp<Clock::duration>(follower_.Deadline() - clock_.Now(),
                                                       Clock::duration(1), step));
            sim_.Advance();
            const std::vector<HidEvent> events = events_->Take();
            for (const HidEvent& event : events) {
                follower_.Seen(event);
            }
            if (!events.empty()) {
                Survey();
            }
        }
        at_ = clock_.Now();
        return status;
    }

    // From the last survey to the end of Run.
    Clock::duration AfterLastSurvey() const { return at_ - last_survey_; }
    ModeSwitchFollower& Follower() { return follower_; }
    const DeviceState& State() const { return state_; }

  private:
    SimBus& sim_;
    ManualClock& clock_;
    DeviceState state_;
    std::unique_ptr<HidSubscription> events_;
    ModeSwitchFollower follower_;
    Clock::time_point last_survey_{};
    Clock::time_point at_{};
};

SimChipConfig Chip(SimMode mode) {
    SimChipConfig config;
    config.mode = mode;
    return config;
}

struct FollowCase {
    const char* name;
    bool ports;
    int firmware_chips;      // in firmware mode: each switches
    bool one_never_returns;  // the first one stays away; another chip is already in upgrade mode
    std::chrono::milliseconds step;  // 500 ms: a chip's removal and arrival come in one batch
    Status status;
    bool after_quiet;    // settled only once kModeSwitchQuiet passed without a survey
    std::uint8_t chips;  // listed by the last survey
};

TEST(ModeSwitchTest, SettlesOnceEveryChipThatLeftIsBackOrWaitsWhereItCannotTell) {
    const FollowCase cases[] = {
        {"port: back", true, 1, false, 10ms, Status::Settled, false, 1},
        {"port: removal and arrival together", true, 1, false, 500ms, Status::Settled, false, 1},
        // The first chip is back while the second is away: not settled then.
        {"ports: two chips", true, 2, false, 10ms, Status::Settled, false, 2},
        {"port: never back", true, 1, true, 10ms, Status::GaveUp, false, 1},
        {"no port: counted back", false, 1, false, 10ms, Status::Settled, false, 1},
        {"no ports: two chips counted back", false, 2, false, 10ms, Status::Settled, false, 2},
        {"no port: leaving not seen", false, 1, false, 500ms, Status::Settled, true, 1},
        {"no port: never back", false, 1, true, 10ms, Status::Settled, true, 1},
    };
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock case_clock;
        SimBus bus(case_clock, false);
        UnsimulatedBus without_ports(bus);
        for (int i = 0; i < c.firmware_chips; ++i) {
            SimChipConfig config = Chip(SimMode::Firmware);
            if (c.one_never_returns && i == 0) {
                config.return_rule = SimReturn::Never;
            }
            bus.AddChip(config);
        }
        if (c.one_never_returns) {
            bus.AddChip(Chip(SimMode::Upgrade));
        }
        Follow follow(bus, c.ports ? static_cast<HidBus&>(bus) : without_ports, case_clock);
        const Clock::time_point start = case_clock.Now();

        EXPECT_EQ(follow.Run(c.step), c.status);
        EXPECT_EQ(follow.State().DeviceCount.load(), c.chips);
        if (c.status == Status::GaveUp) {
            EXPECT_EQ(follow.Follower().GaveUpMessage(),
                      "The chip did not come back in upgrade mode within 20 s.");
            EXPECT_EQ(follow.Follower().GaveUpText(), StringId::ModeSwitchNotBack);
            EXPECT_GE(case_clock.Now() - start, kModeSwitchLimit);
            continue;
        }
        EXPECT_EQ(follow.State().ModeSwitchPending.load(), 0u);
        for (int i = 0; i < c.firmware_chips; ++i) {
            if (bus.IsPresent(i)) {
                EXPECT_EQ(bus.ModeOf(i), SimMode::Upgrade) << "chip " << i;
            }
        }
        if (c.after_quiet) {
            EXPECT_EQ(follow.AfterLastSurvey(), kModeSwitchQuiet);
        } else {
            EXPECT_EQ(follow.AfterLastSurvey(), Clock::duration::zero());
        }
    }
}

// A survey while the chip that restarts is still on the bus can list it: here the chip goes on
// answering as before until it leaves; the first survey's check after the switch command is
// refused (the chip restarts), the second one's answer cannot be fetched, which the survey
// takes for a chip that needs no switch. The chips are not settled until it has left and come
// back.
TEST(ModeSwitchTest, AChipListedBeforeItLeftIsNotTakenForBack) {
    for (const bool ports : {true, false}) {
        SCOPED_TRACE(ports ? "ports" : "no ports");
        ManualClock case_clock;
        SimBus bus(case_clock, false);
        UnsimulatedBus without_ports(bus);
        SimChipConfig slow = Chip(SimMode::Firmware);
        slow.leave_delay = 1000ms;
        slow.restarting = SimRestarting::Answering;
        // A survey reads memory five times: three reads to recognise the chip, 0xF01F, the
        // check.
        slow.set_faults = {{cmd::ReadMemoryByte, 5}};
        slow.get_faults = {{cmd::ReadMemoryByte, 9}};
        bus.AddChip(slow);
        Follow follow(bus, ports ? static_cast<HidBus&>(bus) : without_ports, case_clock);
        ASSERT_EQ(follow.State().ModeSwitchPending.load(), 1u);

        follow.Survey();
        ASSERT_EQ(follow.State().ModeSwitchPending.load(), 0u);
        ASSERT_TRUE(bus.IsLeaving(0));
        EXPECT_EQ(follow.Follower().Check(case_clock.Now()), Status::Following);

        EXPECT_EQ(follow.Run(10ms), Status::Settled);
        EXPECT_TRUE(bus.IsPresent(0) && !bus.IsLeaving(0));
        EXPECT_EQ(bus.ModeOf(0), SimMode::Upgrade);
        EXPECT_EQ(follow.AfterLastSurvey(), Clock::duration::zero());
    }
}

}  // namespace
}  // namespace kestrun::testing
