// SPDX-License-Identifier: Apache-2.0
// The window and other programs on one machine: the lock of each USB port the window surveys.
#include <gtest/gtest.h>

#include "cli/cli_runner.h"
#include "device/port_lock.h"
#include "operator_fixture.h"
#include "own_machine.h"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

using PortLockTest = OperatorFixture;

std::size_t ExchangesWith(SimBus& bus, int device) {
    std::size_t n = 0;
    for (const SimExchange& e : bus.Record()) {
        n += e.device == device ? 1 : 0;
    }
    return n;
}

// A chip whose port another program holds is neither listed nor touched, through surveys and a
// run on the other chip (whose worker surveys again after the restart), and the log says so
// once, in the window's language; once the port is free, the next survey takes it.
TEST_F(PortLockTest, AChipOnAPortAnotherProgramHoldsIsLeftAloneAndToldOnce) {
    struct Case {
        Language language;
        std::string told;
    };
    const Case cases[] = {
        {Language::English,
         "USB port sim-1 is in use by another program: its chip is left alone.\r\n"},
        {Language::Chinese, "USB 端口 sim-1 正被另一个程序使用，不处理该端口上的芯片。\r\n"},
    };
    const std::string firmware = WriteFirmware("fw.bin", 0x800);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.language));
        SetLanguage(c.language);
        ManualClock case_clock;
        SimBus case_bus(case_clock, false);
        const OwnMachine machine("window-desk");
        case_bus.SetMachine(machine.Name());
        SharedState case_state(case_bus, case_clock);
        RecordingWindow case_window;
        const int held = case_bus.AddChip(ChipIn(SimMode::Firmware));  // sim-1
        case_bus.AddChip(ChipIn(SimMode::Upgrade));                    // sim-2
        line::PortLock other;
        ASSERT_EQ(other.TryAcquire("sim-1", machine.Space()), line::PortLock::Result::Acquired)
            << other.Error();

        auto o = std::make_unique<Operator>(case_state, case_window, StandInUpdater());
        const auto told = [&] {
            std::size_t n = 0;
            for (const auto& part : case_window.Log) {
                if (part.text == c.told) {
                    ++n;
                    EXPECT_EQ(part.colour, kFailureRed);
                }
            }
            return n;
        };
        o->OnStartUp();
        o->OnRefresh();
        EXPECT_EQ(told(), 1u) << case_window.LogText();
        ASSERT_EQ(case_window.Lines.size(), 1u);
        EXPECT_EQ(case_window.Lines[0].port, "sim-2");
        o->OnFirmwareChosen(firmware);
        ASSERT_EQ(o->OnStart(), StartResult::Started);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((o->UpgradeRunning() || case_window.Timers.contains(OperatorTimer::RunEnd)) &&
               std::chrono::steady_clock::now() < deadline) {
            case_window.WaitForTask(2ms);
            case_window.Pump();
            if (case_window.Timers.contains(OperatorTimer::RunEnd)) {
                o->OnTimer(OperatorTimer::RunEnd);
            }
        }
        ASSERT_FALSE(o->UpgradeRunning());
        o->JoinWorker();
        EXPECT_NE(case_window.LogText().find(Text(StringId::UpgradeSuccessful)), std::string::npos);

        // The run's log (it starts afresh) does not say it again.
        EXPECT_EQ(told(), 0u) << case_window.LogText();
        EXPECT_EQ(ExchangesWith(case_bus, held), 0u);
        EXPECT_EQ(case_bus.ModeOf(held), SimMode::Firmware);

        // The other program lets go: the window's next survey takes the port and the chip, so
        // that now the other program finds it held.
        other.Release();
        o->OnRefresh();
        EXPECT_GT(ExchangesWith(case_bus, held), 0u);
        EXPECT_EQ(other.TryAcquire("sim-1", machine.Space()), line::PortLock::Result::Busy);
        // Until the window ends.
        o.reset();
        EXPECT_EQ(other.TryAcquire("sim-1", machine.Space()), line::PortLock::Result::Acquired);
    }
}

// Locks that only the user's own programs see are told once, in the window's language, whole
// on a line of the log; locks of the machine's place are not told at all.
TEST_F(PortLockTest, LocksOfTheUsersOwnAreToldOnceAtStart) {
    SetLanguage(Language::Chinese);
    bus.AddChip(ChipIn(SimMode::Upgrade));
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own);
        line::PortLocks locks(bus);
        line::LockPlace place;
        if (own) {
            place = {line::LockPlace::Kind::User, "/tmp/kestrun-1000",
                     "/run/lock/kestrun: it is missing"};
        }
        locks.SetPlace(place);
        RecordingWindow own_window;
        Operator o(state, own_window, StandInUpdater(), &locks);
        o.OnStartUp();
        o.OnRefresh();
        const std::string log = own_window.LogText();
        EXPECT_EQ(Count(log, "/tmp/kestrun-1000"), own ? 1u : 0u) << log;
        if (own) {
            EXPECT_EQ(Count(log, place.Describe(Language::Chinese) + "\r\n"), 1u) << log;
        }
    }
    SetLanguage(Language::English);
}

#ifdef KESTRUN_CLI_PATH
// The command line on the same machine leaves the window's chip alone.
TEST_F(PortLockTest, TheCommandLineLeavesTheWindowsChipAlone) {
    const OwnMachine machine("window-cli");
    bus.SetMachine(machine.Name());
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Open();
    ASSERT_EQ(window.Lines.size(), 1u);

    Child child(Scratch(),
                {machine.Sim("chips=1,mode=updater"), "flash", KESTRUN_EXAMPLES_DIR "/blink.hex"});
    ASSERT_TRUE(child.Started());
    const Result r = child.Wait();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(Count(r.err, "port sim-1: in use by another program; left alone."), 1u) << r.err;
}
#endif

}  // namespace
}  // namespace kestrun::testing
