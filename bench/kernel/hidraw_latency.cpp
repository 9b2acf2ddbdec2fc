// SPDX-License-Identifier: Apache-2.0
// Round-trip times through the hidraw backend: a 9-byte set-feature request followed by its
// get-feature request (a memory read under report id 1), and a 4096-byte get-feature request
// (a data report of a transfer window), each beside the same requests as bare ioctls on a
// descriptor of the same node, taken in turn, so that the ratio of the two shows what the
// backend adds to the kernel's own time. Meant for a chip in updater mode in the kernel bed
// (bench/kernel/latency.sh), where usbhid carries every report. Target: a ratio of at most 1.02.
//
//   hidraw_latency /dev/hidrawN [COUNT]
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "device/chip_link.h"
#include "device/clock.h"
#include "device/hidraw_bus.h"

namespace {

using namespace kestrun;
using Micros = std::chrono::duration<double, std::micro>;

double Median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void Print(const char* what, const char* by, std::vector<double> t, int failures) {
    std::sort(t.begin(), t.end());
    std::printf("%s, %s: n=%zu failures=%d median=%.0f us p10=%.0f us p90=%.0f us\n", what, by,
                t.size(), failures, t[t.size() / 2], t[t.size() / 10], t[t.size() * 9 / 10]);
}

// The times of one kind of request, through the backend and as bare ioctls.
struct Pair {
    std::vector<double> ours, bare;
    int ours_failures = 0, bare_failures = 0;

    void Report(const char* what) const {
        Print(what, "backend", ours, ours_failures);
        Print(what, "bare ioctl", bare, bare_failures);
        std::printf("%s: backend / bare ioctl = %.3f (medians)\n", what,
                    Median(ours) / Median(bare));
    }
    int Failures() const { return ours_failures + bare_failures; }
};

bool BareSet(int fd, std::span<std::uint8_t> report) {
    return ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) >= 0;
}
bool BareGet(int fd, std::span<std::uint8_t> report) {
    return ioctl(fd, HIDIOCGFEATURE(report.size()), report.data()) >= 0;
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
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (!device || fd < 0) {
        std::fprintf(stderr, "hidraw_latency: cannot open %s\n", argv[1]);
        return 1;
    }

    // Backend and bare ioctl take turns, request by request.
    Pair pairs;
    for (int i = 0; i < 2 * count; ++i) {
        const bool bare = i % 2 == 1;
        FeatureReport report =
            MakeReport(kReportId1, cmd::ReadMemoryByte, {0xFF, 0x01, 0x00, 0x00});
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = bare ? BareSet(fd, report) && BareGet(fd, report)
                             : device->SetFeature(report) && device->GetFeature(report);
        (bare ? pairs.bare : pairs.ours)
            .push_back(Micros(std::chrono::steady_clock::now() - t0).count());
        (bare ? pairs.bare_failures : pairs.ours_failures) += ok && report[3] == 0x13 ? 0 : 1;
    }
    Pair gets;
    std::vector<std::uint8_t> data(kDataReportSize);
    constexpr int kPerWindow = 15;  // full data reports in a window of 0xF000 bytes
    for (int i = 0; i < 2 * count; ++i) {
        const bool bare = i % 2 == 1;
        if (i % kPerWindow == 0 && !link.SetTransferWindow(0, 0xF000)) {
            ++gets.ours_failures;
        }
        data[0] = 0x03;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = bare ? BareGet(fd, data) : device->GetFeature(data);
        (bare ? gets.bare : gets.ours)
            .push_back(Micros(std::chrono::steady_clock::now() - t0).count());
        (bare ? gets.bare_failures : gets.ours_failures) += ok ? 0 : 1;
    }
    close(fd);
    pairs.Report("9-byte set + get");
    gets.Report("4096-byte get");
    return pairs.Failures() + gets.Failures() == 0 ? 0 : 1;
}
