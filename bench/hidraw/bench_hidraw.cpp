// SPDX-License-Identifier: Apache-2.0
// The cost of one feature-report exchange through the hidraw backend: real open and ioctl
// calls, answered by a simulated chip behind a umockdev test bed. The figure is the mock's
// round trip (a socket to umockdev's thread and back), not a real chip's USB transfer.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "device/chip_link.h"
#include "device/hidraw_bus.h"
#include "hidraw_testbed.h"

namespace kestrun {
namespace {

using testing::HidrawTestbed;
using testing::TestbedClock;

// A test bed with one chip in updater mode (which serves data reports) and the link open on it.
struct Bed {
    TestbedClock clock;
    HidrawTestbed bed{clock};
    std::unique_ptr<HidrawBus> bus;
    std::unique_ptr<ChipLink> link;

    Bed() {
        SimChipConfig config;
        config.mode = SimMode::Updater;
        config.flash_size = 1024 * 1024;
        const int chip = bed.AddChip(config, "1-2");
        std::string error;
        bus = HidrawBus::Create(error);
        if (!bus) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        link = std::make_unique<ChipLink>(*bus, clock);
        link->OpenChip(bed.PathOf(chip));
    }
};

// One 4096-byte get-feature request (a data report of 4095 flash bytes).
void BM_GetFeature4096(benchmark::State& state) {
    Bed bed;
    constexpr std::uint32_t kReports = 16;  // a transfer window holds at most 65535 bytes
    std::uint32_t left = 0;
    std::uint32_t address = 0;
    DataReport report{};
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            if (!bed.link->SetTransferWindow(address, kReports * kDataPayload)) {
                state.SkipWithError("transfer window refused");
                break;
            }
            address = (address + kReports * kDataPayload) % (512 * 1024);
            left = kReports;
            state.ResumeTiming();
        }
        report[0] = kDataReportId;
        if (!bed.link->Fetch(report)) {
            state.SkipWithError("get-feature failed");
            break;
        }
        --left;
        benchmark::DoNotOptimize(report.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataReportSize);
}
BENCHMARK(BM_GetFeature4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One command with its answer: a 9-byte set-feature and a 9-byte get-feature request.
void BM_ReadMemoryByte(benchmark::State& state) {
    Bed bed;
    for (auto _ : state) {
        if (bed.link->ReadMemoryByte(0xFF01) != 0x13) {
            state.SkipWithError("wrong answer");
            break;
        }
    }
}
BENCHMARK(BM_ReadMemoryByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrun

int main(int argc, char** argv) {
    // Started without the preload (as `make bench` does): start again with it, once.
    if (!kestrun::testing::UmockdevPreloadLoaded()) {
        if (std::getenv("KESTRUN_BENCH_PRELOAD") != nullptr) {
            std::fprintf(stderr, "%s: cannot load the umockdev preload (package umockdev)\n",
                         argv[0]);
            return 1;
        }
        std::string preload = "libumockdev-preload.so.0";
        if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
            preload += std::string(":") + old;
        }
        setenv("KESTRUN_BENCH_PRELOAD", "1", 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
