// SPDX-License-Identifier: Apache-2.0
// A complete upgrade against a simulated chip on a manual clock: pretreatment with the
// embedded 25,363-byte updater, then erase, program and verify of a 64,512-byte image.
//
// The manual clock makes every pause and every simulated latency free in wall time, so the
// wall time of a run is our own cost (engine, device link and simulated chip together). The
// manual clock's advance over a run is the time the same run takes on a chip: exchanges x
// latency + the pauses of the protocol (the 100 ms waits for the chip to restart).
//
// Counters: exchanges (set- and get-feature requests per run), ns_per_exchange (our wall
// time per exchange), model_s (exchanges x latency + pauses, per run), pauses_s, and
// overhead_pct (our wall time as a share of model_s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "null_view.h"
#include "sim/sim_bus.h"
#include "upgrade/shared_state.h"
#include "upgrade/upgrader.h"

namespace kestrun {
namespace {

constexpr std::uint32_t kImageLength = 64512;

std::vector<std::uint8_t> Firmware() {
    std::vector<std::uint8_t> image(kImageLength);
    for (std::uint32_t i = 0; i < kImageLength; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    }
    return image;
}

// A chip in upgrade mode, listed and selected, with the firmware loaded.
struct Bench {
    ManualClock clock;
    SimBus bus{clock, false};
    SharedState state{bus, clock};

    Bench(std::chrono::microseconds latency, bool record, const std::vector<std::uint8_t>& image) {
        bus.SetRecording(record);
        SimChipConfig chip;
        chip.mode = SimMode::Upgrade;
        chip.latency = latency;
        bus.AddChip(chip);
        const std::uint8_t count = state.ChipLink.EnumerateChips();
        state.DeviceCount = count;
        state.DeviceSlots[0] = DeviceSlot{1, state.ChipLink.Paths[0], {}, 0};
        state.ChipLink.Connected = 1;
        state.Image.AssignImage(std::vector<std::uint8_t>(image));
        bus.ClearRecord();
    }
};

void BM_CompleteUpgrade(benchmark::State& st) {
    const std::chrono::microseconds latency(st.range(0));
    const std::vector<std::uint8_t> image = Firmware();
    const UpdaterImage updater = EmbeddedUpdater();
    NullView view;

    // One recorded run to count the exchanges and the chip time of a run.
    double exchanges = 0;
    Clock::duration model{};
    {
        Bench b(latency, true, image);
        const Clock::time_point start = b.clock.Now();
        UpgradeWorker(b.state, view, updater);
        model = b.clock.Now() - start;
        exchanges = static_cast<double>(b.bus.Record().size());
        if (b.bus.ModeOf(0) != SimMode::Updater) {
            st.SkipWithError("the upgrade did not complete");
            return;
        }
    }

    std::chrono::nanoseconds wall{};
    for (auto _ : st) {
        st.PauseTiming();
        auto b = std::make_unique<Bench>(latency, false, image);
        st.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        UpgradeWorker(b->state, view, updater);
        wall += std::chrono::steady_clock::now() - t0;
        st.PauseTiming();
        b.reset();
        st.ResumeTiming();
    }

    const double runs = static_cast<double>(st.iterations());
    const double wall_s = std::chrono::duration<double>(wall).count() / runs;
    const double model_s = std::chrono::duration<double>(model).count();
    const double latency_s = std::chrono::duration<double>(latency).count();
    st.counters["exchanges"] = exchanges;
    st.counters["ns_per_exchange"] = wall_s * 1e9 / exchanges;
    st.counters["model_s"] = model_s;
    st.counters["pauses_s"] = model_s - exchanges * latency_s;
    st.counters["overhead_pct"] = 100.0 * wall_s / model_s;
}

BENCHMARK(BM_CompleteUpgrade)
    ->ArgName("latency_us")
    ->Arg(0)
    ->Arg(125)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kestrun
