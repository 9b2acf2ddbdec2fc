// SPDX-License-Identifier: Apache-2.0
// Round-trip times through the hidraw backend: a 9-byte set-feature request followed by its
// get-feature request (a memory read under report id 1), and a 4096-byte get-feature request
// (a data report of a transfer window). Meant for a chip in updater mode in the kernel bed
// (bench/kernel/latency.sh), where usbhid carries every report.
//
//   hidraw_latency /dev/hidrawN [COUNT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/chip_link.h"
#include "device/clock.h"
#include "device/hidraw_bus.h"

namespace {

using namespace kestrun;
using Micros = std::chrono::duration<double, std::micro>;

void Print(const char* what, std::vector<double> t, int failures) {
    std::sort(t.begin(), t.end());
    std::printf("%s: n=%zu failures=%d median=%.0f us p10=%.0f us p90=%.0f us\n", what, t.size(),
                failures, t[t.size() / 2], t[t.size() / 10], t[t.size() * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hidraw_latency /dev/hidrawN [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 500;
    std::string error;
    const auto bus = HidrawBus::Create(error);
    if (!bus) {
        std::fprintf(stderr, "hidraw_latency: %s\n", error.c_str());
        return 1;
    }
    ChipLink link(*bus, SystemClock::Instance());
    link.OpenChip(argv[1]);
    const auto device = bus->Open(argv[1], OpenMode::Read);
    if (!device) {
        std::fprintf(stderr, "hidraw_latency: %s\n", bus->LastError().c_str());
        return 1;
    }

    std::vector<double> pairs, gets;
    int pair_failures = 0, get_failures = 0;
    for (int i = 0; i < count; ++i) {
        FeatureReport report =
            MakeReport(kReportId1, cmd::ReadMemoryByte, {0xFF, 0x01, 0x00, 0x00});
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = device->SetFeature(report) && device->GetFeature(report);
        pairs.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
        pair_failures += ok && report[3] == 0x13 ? 0 : 1;
    }
    std::vector<std::uint8_t> data(kDataReportSize);
    constexpr int kPerWindow = 15;  // full data reports in a window of 0xF000 bytes
    for (int i = 0; i < count; ++i) {
        if (i % kPerWindow == 0 && !link.SetTransferWindow(0, 0xF000)) {
            ++get_failures;
        }
        data[0] = 0x03;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = device->GetFeature(data);
        gets.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
        get_failures += ok ? 0 : 1;
    }
    Print("9-byte set + get", pairs, pair_failures);
    Print("4096-byte get", gets, get_failures);
    return pair_failures + get_failures == 0 ? 0 : 1;
}
