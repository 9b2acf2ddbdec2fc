// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "device/trace.h"
#include "sim/sim_setup.h"
#include "sim_fixture.h"

namespace kestrun::testing {
namespace {

using SimTest = SimFixture;
using namespace std::chrono_literals;

TEST(SimSetupTest, ParsesEveryKey) {
    std::string error;
    const auto setup = ParseSimSetup(
        "chips=3,mode=updater,flash=2M,id=b7,others=2,latency=125,fail=fb@2,fail=data,"
        "getfail=f7@7,busy=2600,flip=1f0,leave=never,return=same,reports=id1,restarting=other",
        error);
    ASSERT_TRUE(setup) << error;
    EXPECT_EQ(setup->chips, 3);
    EXPECT_EQ(setup->others, 2);
    EXPECT_EQ(setup->chip.mode, SimMode::Updater);
    EXPECT_EQ(setup->chip.flash_size, 2u * 1024 * 1024);
    EXPECT_EQ(setup->chip.id[0], 0xB7);
    EXPECT_EQ(setup->chip.latency, 125us);
    ASSERT_EQ(setup->chip.set_faults.size(), 2u);
    EXPECT_EQ(setup->chip.set_faults[0].code, 0xFB);
    EXPECT_EQ(setup->chip.set_faults[0].nth, 2u);
    EXPECT_EQ(setup->chip.set_faults[1].code, kDataCode);
    EXPECT_EQ(setup->chip.set_faults[1].nth, 1u);
    EXPECT_EQ(setup->chip.get_faults[0].code, 0xF7);
    EXPECT_EQ(setup->chip.busy_polls, 2600u);
    EXPECT_EQ(setup->chip.flip_address, 0x1F0u);
    EXPECT_TRUE(setup->chip.never_leave);
    EXPECT_EQ(setup->chip.return_rule, SimReturn::SamePath);
    EXPECT_TRUE(setup->chip.id1_only);
    EXPECT_EQ(setup->chip.restarting, SimRestarting::Other);
    const auto answering = ParseSimSetup("restarting=answering,leave=400", error);
    ASSERT_TRUE(answering) << error;
    EXPECT_EQ(answering->chip.restarting, SimRestarting::Answering);
    EXPECT_EQ(answering->chip.leave_delay, 400ms);
    EXPECT_FALSE(answering->chip.never_leave);

    const auto arriving = ParseSimSetup("arrive=250,arrive=restart:2,arrive=0", error);
    ASSERT_TRUE(arriving) << error;
    EXPECT_EQ(arriving->arrive_after, (std::vector<std::chrono::milliseconds>{250ms, 0ms}));
    EXPECT_EQ(arriving->arrive_on_restart, std::vector<int>{2});

    const auto defaults = ParseSimSetup("", error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->chips, 1);
    EXPECT_EQ(defaults->chip.mode, SimMode::Firmware);
    EXPECT_EQ(defaults->chip.flash_size, 512u * 1024);
}

TEST(SimSetupTest, RejectsBadItemsNamingThem) {
    struct Case {
        const char* setup;
        const char* named;
    };
    for (Case c :
         {Case{"colour=red", "colour"}, Case{"chips=two", "chips"}, Case{"flash=12Q", "flash"},
          Case{"flash=0", "from 1 byte to 256M"}, Case{"1:flash=257M", "from 1 byte to 256M"},
          Case{"mode=sleepy", "mode"}, Case{"fail=zz", "fail"}, Case{"fail=fb@0", "fail"},
          Case{"id=c7", "id"}, Case{"arrive=soon", "arrive"}, Case{"arrive=restart:0", "arrive"},
          Case{"return=later", "return"}, Case{"chips", "chips"}, Case{"reports=id0", "reports"},
          Case{"restarting=loud", "restarting"}, Case{"leave=soon", "leave"},
          Case{"restarts=slow", "restarts"},
          // A chip's own keys: a known chip, a key a chip can take, a good value.
          Case{"2:fail=data", "no chip 2"}, Case{"0:mode=upgrade", "N:key=value"},
          Case{"x:mode=upgrade", "N:key=value"}, Case{"1:chips=2", "chips"},
          Case{"1:reports=id1", "reports"}, Case{"1:mode=sleepy", "mode"},
          Case{"machine=a/b", "machine"}, Case{"machine=", "machine"},
          // content= takes a regular file that can be read.
          Case{"content=.", "content"}, Case{"content=no/such/file", "content"}}) {
        std::string error;
        EXPECT_FALSE(ParseSimSetup(c.setup, error)) << c.setup;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

// Fast restarts: the chip leaves at once and returns 100 ms later, unless a leave= is given, in
// any order of the items, and chip N's own leave= stays its own.
TEST(SimSetupTest, FastRestartsShortenBothDelaysButKeepALeaveGiven) {
    struct Case {
        const char* setup;
        std::chrono::milliseconds leave;
        std::chrono::milliseconds back;
    };
    for (const Case& c :
         {Case{"restarts=real", 150ms, 300ms}, Case{"restarts=fast", 0ms, 100ms},
          Case{"leave=40,restarts=fast", 40ms, 100ms}, Case{"restarts=fast,leave=40", 40ms, 100ms},
          Case{"restarts=fast,restarts=real", 150ms, 300ms}}) {
        SCOPED_TRACE(c.setup);
        std::string error;
        const auto setup = ParseSimSetup(c.setup, error);
        ASSERT_TRUE(setup) << error;
        ASSERT_EQ(setup->chip_configs.size(), 1u);
        EXPECT_EQ(setup->chip_configs[0].leave_delay, c.leave);
        EXPECT_EQ(setup->chip_configs[0].return_delay, c.back);
    }
    std::string error;
    const auto own = ParseSimSetup("chips=2,2:leave=70,restarts=fast", error);
    ASSERT_TRUE(own) << error;
    EXPECT_EQ(own->chip_configs[0].leave_delay, 0ms);
    EXPECT_EQ(own->chip_configs[1].leave_delay, 70ms);
    EXPECT_EQ(own->chip_configs[1].return_delay, 100ms);
}

// A fast restart still lets the chip be seen gone before it is back, as ReattachChip needs:
// it has left at the first look and is back at the next one, 100 ms later. The queue's next
// chip follows as soon.
TEST(SimSetupTest, AFastRestartIsSeenLeavingAndFoundAgainAtTheNextLook) {
    std::string error;
    const auto setup = ParseSimSetup("restarts=fast", error);
    ASSERT_TRUE(setup) << error;
    ManualClock clock;
    const std::unique_ptr<SimBus> bus = MakeSimBus(*setup, clock, false);
    DeviceState state(*bus, clock);
    ASSERT_EQ(state.ChipLink.EnumerateChips(), 1);
    state.DeviceCount = 1;
    state.DeviceSlots[0] = DeviceSlot{1, bus->PathOf(0), {}, 0};
    state.ChipLink.OpenChip(bus->PathOf(0));
    ASSERT_TRUE(state.ChipLink.EnterUpgradeMode());
    const auto start = clock.Now();
    ASSERT_EQ(ReattachChip(state), 1);
    EXPECT_EQ(clock.Now() - start, 100ms);
    EXPECT_EQ(bus->ModeOf(0), SimMode::Upgrade);
    EXPECT_EQ(state.DeviceSlots[0].Path, bus->PathOf(0));

    const auto line = ParseSimSetup("chips=0,queue=1,restarts=fast", error);
    ASSERT_TRUE(line) << error;
    const std::unique_ptr<SimBus> queued = MakeSimBus(*line, clock, false);
    clock.Advance(99ms);
    EXPECT_TRUE(queued->Enumerate().empty());
    clock.Advance(1ms);
    EXPECT_EQ(queued->Enumerate().size(), 1u);
}

TEST(SimSetupTest, AChipsOwnKeysApplyToItAloneOverTheKeysForEveryChip) {
    std::string error;
    // Chips 1-2 from chips=, 3 from the queue, 4 arriving; the per-chip key may come first.
    const auto setup = ParseSimSetup(
        "3:mode=updater,chips=2,2:fail=data,2:latency=9,latency=125,queue=1,arrive=50,"
        "4:flash=1M,others=1",
        error);
    ASSERT_TRUE(setup) << error;
    ASSERT_EQ(setup->chip_configs.size(), 4u);
    const auto& chips = setup->chip_configs;
    EXPECT_EQ(chips[0].latency, 125us);
    EXPECT_TRUE(chips[0].set_faults.empty());
    EXPECT_EQ(chips[1].latency, 9us);
    ASSERT_EQ(chips[1].set_faults.size(), 1u);
    EXPECT_EQ(chips[1].set_faults[0].code, kDataCode);
    EXPECT_EQ(chips[2].mode, SimMode::Updater);
    EXPECT_EQ(chips[3].mode, SimMode::Firmware);
    EXPECT_EQ(chips[3].flash_size, 1024u * 1024);
    EXPECT_EQ(chips[2].flash_size, 512u * 1024);

    // Chip N sits on port sim-N, the queued and arriving ones too; the other interface after.
    ManualClock clock;
    const std::unique_ptr<SimBus> bus = MakeSimBus(*setup, clock, false);
    bus->UnplugWhenProgrammed(10ms);
    clock.Advance(1s);  // the arriving chip
    std::map<std::string, std::string> ports;
    for (const std::string& path : bus->Enumerate()) {
        ports[path] = bus->Describe(path)->PortPath;
    }
    EXPECT_EQ(ports[bus->PathOf(0)], "sim-1");
    EXPECT_EQ(ports[bus->PathOf(1)], "sim-2");
    EXPECT_EQ(ports[bus->PathOf(2)], "sim-5");  // the keyboard
    EXPECT_EQ(ports[bus->PathOf(3)], "sim-4");  // arrived before the queued chip
    EXPECT_EQ(bus->ChipConfig(3).flash_size, 1024u * 1024);
}

TEST_F(SimTest, FirmwareChipRestartsIntoUpgradeModeOnEnterUpgradeMode) {
    const int chip = bus.AddChip(Chip(SimMode::Firmware));
    const std::string old_path = bus.PathOf(chip);
    const auto events = bus.Subscribe({});
    ChipLink& link = state.ChipLink;
    link.OpenChip(old_path);
    EXPECT_FALSE(bus.IsLeaving(chip));
    EXPECT_TRUE(link.EnterUpgradeMode());
    // Right after the command the chip no longer answers; it is leaving until it has left.
    FeatureReport check = MakeReport(kReportId0, cmd::ReadMemoryByte, {0xFF, 0x01, 0x00, 0x01});
    EXPECT_FALSE(link.Send(check));
    EXPECT_TRUE(bus.IsLeaving(chip));

    clock.Advance(1s);
    bus.Advance();
    EXPECT_FALSE(bus.IsLeaving(chip));
    const auto taken = events->Take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].kind, HidEvent::Kind::Removal);
    EXPECT_EQ(taken[0].path, old_path);
    EXPECT_EQ(taken[1].kind, HidEvent::Kind::Arrival);
    EXPECT_NE(taken[1].path, old_path);
    // The chip restarted on its port: both events name it.
    EXPECT_EQ(taken[0].port, bus.Describe(taken[1].path)->PortPath);
    EXPECT_EQ(taken[1].port, taken[0].port);
    EXPECT_EQ(bus.ModeOf(chip), SimMode::Upgrade);
}

// Every consumer sees every event, with the port, and takes only its own copy; a removal names
// the port that the interface had.
TEST_F(SimTest, EverySubscriptionSeesEveryEventWithItsPort) {
    bus.AddKeyboard();
    int woken[2] = {0, 0};
    auto first = bus.Subscribe([&] { ++woken[0]; });
    auto second = bus.Subscribe([&] { ++woken[1]; });
    const int chip = bus.AddChip(Chip());
    const std::string path = bus.PathOf(chip);
    const std::string port = bus.Describe(path)->PortPath;
    ASSERT_FALSE(port.empty());
    EXPECT_NE(port, bus.Describe(bus.PathOf(0))->PortPath);
    bus.Unplug(chip);

    struct Expected {
        HidEvent::Kind kind;
        std::string path;
        std::string port;
    };
    const std::vector<Expected> expected{{HidEvent::Kind::Arrival, path, port},
                                         {HidEvent::Kind::Removal, path, port}};
    // The second consumer takes later: the first one's Take leaves its events alone.
    for (HidSubscription* subscription : {first.get(), second.get()}) {
        const std::vector<HidEvent> taken = subscription->Take();
        ASSERT_EQ(taken.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(taken[i].kind, expected[i].kind) << i;
            EXPECT_EQ(taken[i].path, expected[i].path) << i;
            EXPECT_EQ(taken[i].port, expected[i].port) << i;
            EXPECT_NE(taken[i].VendorId, 0) << i;
        }
        EXPECT_TRUE(subscription->Take().empty());
    }
    EXPECT_EQ(woken[0], 2);
    EXPECT_EQ(woken[1], 2);

    // A subscription that has ended is not woken any more; the others go on.
    second.reset();
    bus.Plug(chip);
    EXPECT_EQ(woken[0], 3);
    EXPECT_EQ(woken[1], 2);
    EXPECT_EQ(first->Take().size(), 1u);
}

TEST_F(SimTest, RealtimeBusRaisesEventsByItselfOnItsOwnThread) {
    SimBus live(SystemClock::Instance(), true);
    SimChipConfig config = Chip(SimMode::Firmware);
    config.leave_delay = 10ms;
    config.return_delay = 10ms;
    const int chip = live.AddChip(config);
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    const auto events = live.Subscribe([&] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    });
    DeviceState live_state(live, SystemClock::Instance());
    live_state.ChipLink.OpenChip(live.PathOf(chip));
    ASSERT_TRUE(live_state.ChipLink.EnterUpgradeMode());
    {
        // Nothing here calls the bus: its own thread carries out the restart and wakes us.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, 5s, [&] { return wakes >= 2; }));
    }
    const auto taken = events->Take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].kind, HidEvent::Kind::Removal);
    EXPECT_EQ(taken[1].kind, HidEvent::Kind::Arrival);
}

// A clock whose every sleep ends `late` after the time asked for, as on a loaded machine.
class LateClock final : public Clock {
  public:
    explicit LateClock(duration late) : late_(late) {}
    time_point Now() const override { return clock_.Now(); }
    void SleepFor(duration d) override { clock_.Advance(d + late_); }
    void Pass(duration d) { clock_.Advance(d); }  // the host's own time

  private:
    ManualClock clock_;
    duration late_;
};

TEST(SimLatencyTest, ExchangesHoldTheLatencyOnAverageHoweverLateSleepsEnd) {
    constexpr auto kLatency = 125us;
    for (const auto late : {0us, 40us, 300us}) {
        SCOPED_TRACE(late.count());
        LateClock clock(late);
        SimBus bus(clock, false);
        SimChipConfig config;
        config.latency = kLatency;
        bus.AddChip(config);
        DeviceState state(bus, clock);
        state.ChipLink.OpenChip(bus.PathOf(0));

        // Back-to-back exchanges: the late wake-ups are made up, only the last one shows.
        bus.ClearRecord();
        const Clock::time_point start = clock.Now();
        for (int i = 0; i < 200; ++i) {
            state.ChipLink.ReadMemoryByte(0xFF01);
        }
        const auto elapsed = clock.Now() - start;
        const auto exchanges = static_cast<int>(bus.Record().size());
        ASSERT_GE(exchanges, 400);
        EXPECT_TRUE(std::ranges::all_of(bus.Record(), [](const SimExchange& e) { return e.ok; }));
        EXPECT_GE(elapsed, exchanges * kLatency);
        EXPECT_LE(elapsed, exchanges * kLatency + late);

        // A pause of the host's own adds just itself: the exchange after it takes its latency.
        clock.Pass(1ms);
        ASSERT_TRUE(state.ChipLink.Send(MakeReport(kReportId0, cmd::WriteRegister, {0xC7, 0})));
        EXPECT_GE(clock.Now() - start, (exchanges + 1) * kLatency + 1ms);
        EXPECT_LE(clock.Now() - start, (exchanges + 1) * kLatency + 1ms + late);
    }
}

TEST(SimLatencyTest, EachChipWaitsOnlyForItsOwnExchanges) {
    const Clock::time_point t{std::chrono::seconds(10)};
    ExchangePacer first;
    ExchangePacer second;
    EXPECT_EQ(first.Begin(t, 125us), t + 125us);
    // A second exchange with the same chip that starts before the first has ended waits for it.
    EXPECT_EQ(first.Begin(t + 50us, 125us), t + 250us);
    // Another chip's exchange does not.
    EXPECT_EQ(second.Begin(t + 50us, 125us), t + 175us);
    // Nor does one that starts after the chip is free again.
    EXPECT_EQ(first.Begin(t + 1ms, 125us), t + 1ms + 125us);
}

TEST_F(SimTest, MissingEraseShowsUpOnReadBack) {
    bus.AddChip(Chip(SimMode::Updater));
    ChipLink& link = state.ChipLink;
    link.OpenChip(bus.PathOf(0));
    ASSERT_TRUE(link.SetTransferWindow(0, 16));
    DataReport report{};
    report[0] = kDataReportId;
    std::fill(report.begin() + 1, report.begin() + 17, 0xF0);
    ASSERT_TRUE(link.Send(report));
    const Bytes flash = bus.FlashOf(0);
    EXPECT_NE(flash[1], 0xF0);  // old contents AND new data: programming only clears bits
}

TEST_F(SimTest, TraceRecordsEveryExchangeOneLineEach) {
    bus.AddChip(Chip());
    const std::string file = ::testing::TempDir() + "/kestrun-trace.txt";
    {
        TraceRecorder recorder(file);
        ASSERT_TRUE(recorder.ok());
        TracingBus traced(bus, recorder);
        DeviceState traced_state(traced, clock);
        traced_state.ChipLink.OpenChip(bus.PathOf(0));
        traced_state.ChipLink.ReadMemoryByte(0xFF00);
        traced_state.ChipLink.OpenChip("sim:none");
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string path = bus.PathOf(0);
    EXPECT_EQ(text.str(), "open " + path + " ok\nset " + path + " 00b5ff000001000000 ok\nget " +
                              path + " 00b5ff00a701000000 ok\nopen sim:none fail\n");
}

}  // namespace
}  // namespace kestrun::testing
