// SPDX-License-Identifier: Apache-2.0
// Our own cost of one exchange through ChipLink against a zero-latency simulated chip.
#include <benchmark/benchmark.h>

#include <chrono>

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

// Back-to-back 9-byte requests to a chip of latency=US on the real clock: the time of one is
// to be the latency (ratio 1.00 within 1 %), however late the machine wakes a sleeper.
void BM_SimulatedLatency(benchmark::State& s) {
    SimBus bus(SystemClock::Instance(), false);
    SimChipConfig config;
    config.latency = std::chrono::microseconds(s.range(0));
    bus.AddChip(config);
    bus.SetRecording(false);
    DeviceState state(bus, SystemClock::Instance());
    state.ChipLink.OpenChip(bus.PathOf(0));
    const FeatureReport report = MakeReport(kReportId0, cmd::WriteRegister, {0xC7, 0xD1});
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : s) {
        benchmark::DoNotOptimize(state.ChipLink.Send(report));
    }
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    s.counters["ratio"] =
        elapsed.count() / (static_cast<double>(s.iterations()) * static_cast<double>(s.range(0)));
}
BENCHMARK(BM_SimulatedLatency)->Arg(125)->Arg(1000)->UseRealTime()->MinTime(2.0);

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
