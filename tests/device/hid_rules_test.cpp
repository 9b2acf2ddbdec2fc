// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "device/device_state.h"
#include "device/hid_rules.h"
#include "device/trace.h"
#include "environment.h"
#include "rule_cases.h"
#include "sim/sim_bus.h"

namespace kestrun::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A simulated bus under the rules; `sim` stays reachable for its record.
struct RuledSim {
    ManualClock clock;
    std::unique_ptr<SimBus> owned = std::make_unique<SimBus>(clock, false);
    // Copied before the next member moves `owned` away, so the order of these members matters. The
    // pointer stays usable for as long as `bus` lives.
    SimBus* sim = owned.get();
    RuledBus bus{std::move(owned)};
};

TEST(HidRulesTest, RefusedRequestsNeverReachTheDevice) {
    for (const RuleCase& c : kRuleCases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case limits the record to that case's two requests.
        RuledSim rig;
        int device = 0;
        if (c.keyboard) {
            device = rig.sim->AddKeyboard();
        } else {
            SimChipConfig config;
            config.mode = c.mode;
            config.id1_only = c.id1_only;
            device = rig.sim->AddChip(config);
        }
        std::unique_ptr<HidDevice> open = rig.bus.Open(rig.sim->PathOf(device), OpenMode::Read);
        ASSERT_NE(open, nullptr);
        // The length counts the id byte: 9 is the id plus the 8 declared bytes, so 10 is oversize
        // while 5 still passes.
        Bytes report(c.length, 0);
        report[0] = c.id;
        const bool set = open->SetFeature(report);
        // Kept from the set, because the get on the same handle reports its own refusal and both
        // must give the same word.
        const char* set_reason = open->RefusalReason();
        const bool get = open->GetFeature(report);
        const char* reason = RefusalWord(c.refusal);

        // An allowed pair leaves one exchange for the set and one for the get. Whether the device
        // accepts a zero-filled report is not checked.
        EXPECT_EQ(rig.sim->Record().size(), c.refusal == Refusal::None ? 2u : 0u);
        if (c.refusal != Refusal::None) {
            EXPECT_FALSE(set);
            EXPECT_FALSE(get);
            ASSERT_NE(set_reason, nullptr);
            ASSERT_NE(open->RefusalReason(), nullptr);
            EXPECT_STREQ(set_reason, reason);
            EXPECT_STREQ(open->RefusalReason(), reason);
        } else {
            EXPECT_EQ(open->RefusalReason(), nullptr);
        }
    }
}

TEST(HidRulesTest, InterfacesWithoutAChipSizedFeatureReportAreNeverOpened) {
    RuledSim rig;
    const int keyboard = rig.sim->AddKeyboard();
    const int wrong_id = rig.sim->AddWrongIdDevice();
    const int chip = rig.sim->AddChip(SimChipConfig{});
    EXPECT_FALSE(rig.bus.MayProbe(rig.sim->PathOf(keyboard)));
    // A chip-sized report only earns a probe: this path turns up in the trace below, yet
    // enumeration lists the real chip alone.
    EXPECT_TRUE(rig.bus.MayProbe(rig.sim->PathOf(wrong_id)));
    EXPECT_TRUE(rig.bus.MayProbe(rig.sim->PathOf(chip)));

    const std::string file = ::testing::TempDir() + "/kestrun-rules-trace.txt";
    {
        TraceRecorder recorder(file);
        // Tracing wraps the rules from outside, so the trace holds what the caller asked for,
        // while the simulated bus's record holds what got past the rules.
        TracingBus traced(rig.bus, recorder);
        DeviceState state(traced, rig.clock);
        ASSERT_EQ(state.ChipLink.EnumerateChips(), 1);
        EXPECT_EQ(state.ChipLink.Paths[0], rig.sim->PathOf(chip));
    }
    for (const SimExchange& e : rig.sim->Record()) {
        EXPECT_NE(e.device, keyboard);
    }
    std::ifstream in(file);
    std::stringstream trace;
    trace << in.rdbuf();
    // A refused open would be traced too, so a missing path means enumeration did not even try the
    // keyboard.
    EXPECT_EQ(trace.str().find(rig.sim->PathOf(keyboard)), std::string::npos) << trace.str();
    EXPECT_NE(trace.str().find(rig.sim->PathOf(wrong_id)), std::string::npos);
}

TEST(HidRulesTest, TheFallbackRunsUnchangedOnAChipTakingIdOneOnly) {
    RuledSim rig;
    SimChipConfig config;
    config.mode = SimMode::Upgrade;
    config.id1_only = true;
    rig.sim->AddChip(config);
    const std::string file = ::testing::TempDir() + "/kestrun-fallback-trace.txt";
    {
        TraceRecorder recorder(file);
        TracingBus traced(rig.bus, recorder);
        DeviceState state(traced, rig.clock);
        ASSERT_EQ(state.ChipLink.EnumerateChips(), 1);
        state.ChipLink.OpenChip(state.ChipLink.Paths[0]);
        EXPECT_EQ(state.ChipLink.ReadFlashSize(), 512u * 1024);
    }
    // The chip itself saw no request under id 0; the trace shows them refused by the rules.
    for (const SimExchange& e : rig.sim->Record()) {
        EXPECT_EQ(e.bytes[0], 0x01);
    }
    std::ifstream in(file);
    std::stringstream trace;
    trace << in.rdbuf();
    const std::string path = rig.sim->PathOf(0);
    // One string spans both lines, so the retry must follow at once: the same command with first
    // byte 00, then 01, and no get after the refused set.
    EXPECT_NE(trace.str().find("set " + path + " 00b5ff000001000000 fail undeclared\nset " + path +
                               " 01b5ff000001000000 ok\n"),
              std::string::npos)
        << trace.str();
}

TEST(HidRulesTest, AnInterfaceWhoseReportsAreUnknownIsLeftAlone) {
    // A bus that cannot tell what an interface declares: its requests pass as they are.
    for (std::size_t length : {kCommandReportSize, kDataReportSize}) {
        Bytes report(length, 0);
        report[0] = 0x07;
        // Unknown and empty differ: nullopt lets id 7 through at either length, while a known list
        // without reports refuses it as undeclared.
        EXPECT_EQ(CheckFeatureRequest(std::nullopt, report), Refusal::None);
        EXPECT_EQ(CheckFeatureRequest(DeclaredReports{}, report), Refusal::Undeclared);
    }
}

TEST(HidRulesTest, RulesAreOffOnlyWhenTheEnvironmentSaysSo) {
    struct Case {
        const char* value;  // null: unset
        bool enabled;
    };
    for (Case c : {Case{nullptr, true}, Case{"on", true}, Case{"", true}, Case{"off", false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Set before both calls below, which must pick up the new value in each round; one cached
        // from the first round would fail the "off" case.
        kestrun::testing::SetEnvironment("KESTRUN_HID_RULES", c.value);
        EXPECT_EQ(HidRulesEnabled(), c.enabled);
        ManualClock clock;
        std::unique_ptr<HidBus> bus = WithHidRules(std::make_unique<SimBus>(clock, false));
        EXPECT_EQ(dynamic_cast<RuledBus*>(bus.get()) != nullptr, c.enabled);
    }
    // The environment belongs to the whole process, so later tests would inherit "off". The loop
    // holds only EXPECT checks, so a failed one still gets here.
    kestrun::testing::SetEnvironment("KESTRUN_HID_RULES", nullptr);
}

}  // namespace
}  // namespace kestrun::testing
