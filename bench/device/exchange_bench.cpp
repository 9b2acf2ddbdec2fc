// SPDX-License-Identifier: Apache-2.0
// Our own cost of one exchange through ChipLink against a zero-latency simulated chip.
#include <benchmark/benchmark.h>

#include "device/device_state.h"
#include "sim/sim_bus.h"

namespace {

using namespace kestrun;

struct Rig {
    ManualClock clock;
    SimBus bus{clock, false};
    DeviceState state{bus, clock};

    explicit Rig(SimMode mode) {
        SimChipConfig config;
        config.mode = mode;
        bus.AddChip(config);
        bus.SetRecording(false);
        state.ChipLink.OpenChip(bus.PathOf(0));
    }
};

// One 9-byte set-feature request (command 0xC6, write register).
void BM_CommandReport(benchmark::State& s) {
    Rig rig(SimMode::Upgrade);
    const FeatureReport report = MakeReport(kReportId0, cmd::WriteRegister, {0xC7, 0xD1});
    for (auto _ : s) {
        benchmark::DoNotOptimize(rig.state.ChipLink.Send(report));
    }
    s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_CommandReport);

// One 9-byte read: set-feature then get-feature (command 0xB5).
void BM_ReadMemoryByte(benchmark::State& s) {
    Rig rig(SimMode::Upgrade);
    for (auto _ : s) {
        benchmark::DoNotOptimize(rig.state.ChipLink.ReadMemoryByte(0xFF01));
    }
    s.SetItemsProcessed(s.iterations() * 2);
}
BENCHMARK(BM_ReadMemoryByte);

// 4096-byte data reports: a 0xF000-byte transfer window (one 9-byte window command and 16
// data reports) per iteration; items are the data reports.
void BM_DataReport(benchmark::State& s) {
    Rig rig(SimMode::Updater);
    DataReport report{};
    report[0] = kDataReportId;
    for (auto _ : s) {
        rig.state.ChipLink.SetTransferWindow(0, 0xF000);
        for (int i = 0; i < 16; ++i) {
            benchmark::DoNotOptimize(rig.state.ChipLink.Send(report));
        }
    }
    s.SetItemsProcessed(s.iterations() * 16);
    s.SetBytesProcessed(s.iterations() * 0xF000);
}
BENCHMARK(BM_DataReport);

}  // namespace
