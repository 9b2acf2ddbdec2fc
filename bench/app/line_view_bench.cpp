// SPDX-License-Identifier: Apache-2.0
// The production view with many ports running at once, on the window's own thread: how late a
// timer of that thread fires (every 50 ms, re-armed at each tick), how often each tile
// repaints (its most paints in any one second), the CPU time of the window's thread and of
// the whole process per second of the line, and the peak resident memory. The chips are
// simulated (a 512 KiB image, latency 125 µs, from firmware mode unless SETTINGS says
// otherwise). Targets: lateness p99 within 100 ms, at most 10 repaints of a tile per second.
//
// Usage: line_view_bench [CHIPS [SETTINGS]]   (default 32 chips; -platform offscreen for Qt)
#include <time.h>

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/line_window.h"
#include "app/port_tile.h"
#include "device/clock.h"
#include "image/image_layout.h"
#include "percentile.h"
#include "sim/sim_setup.h"

namespace {

using Steady = std::chrono::steady_clock;

double ThreadCpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// "VmHWM:  123456 kB" of /proc/self/status, in MiB.
double PeakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrun;
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const int chips = args.size() > 1 ? args[1].toInt() : 32;
    const std::string settings = "chips=" + std::to_string(chips) + "," +
                                 (args.size() > 2 ? args[2].toStdString() : "latency=125");
    std::string error;
    const auto setup = ParseSimSetup(settings, error);
    if (!setup) {
        std::fprintf(stderr, "line_view_bench: %s\n", error.c_str());
        return 2;
    }
    const auto bus = MakeSimBus(*setup, SystemClock::Instance(), true);

    // A 512 KiB .bin of random bytes.
    const std::string firmware =
        QDir::temp()
            .filePath(
                QStringLiteral("line_view_bench-%1.bin").arg(QCoreApplication::applicationPid()))
            .toStdString();
    {
        std::vector<char> bytes(512 * 1024);
        std::mt19937 random(7);
        for (char& b : bytes) {
            b = static_cast<char>(random());
        }
        std::ofstream(firmware, std::ios::binary).write(bytes.data(), bytes.size());
    }
    const UpdaterImage updater = EmbeddedUpdater();
    LineWindow window(*bus, SystemClock::Instance(), updater, {}, firmware, true);
    window.SetMessageSink([](const QString& text) {
        std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
    });
    window.show();

    // The timer on the window's thread: re-armed at each tick, its lateness measured.
    constexpr auto kPeriod = std::chrono::milliseconds(50);
    std::vector<double> late_ms;
    QTimer probe;
    probe.setSingleShot(true);
    probe.setTimerType(Qt::PreciseTimer);
    Steady::time_point armed = Steady::now();
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const auto now = Steady::now();
        late_ms.push_back(
            std::chrono::duration<double, std::milli>(now - (armed + kPeriod)).count());
        armed = now;
        probe.start(kPeriod);
    });
    probe.start(kPeriod);

    // Every second: each tile's paints in that second; the end once every chip has finished.
    const Steady::time_point began = Steady::now();
    const double cpu_window_0 = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double cpu_process_0 = ThreadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<int> last_paints;
    int most_paints = 0;
    QTimer second;
    QObject::connect(&second, &QTimer::timeout, [&] {
        const auto& tiles = window.TileWidgets();
        last_paints.resize(tiles.size(), 0);
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            most_paints = std::max(most_paints, tiles[i]->Paints() - last_paints[i]);
            last_paints[i] = tiles[i]->Paints();
        }
        if (window.Op().Header().total.Units() >= chips) {
            app.quit();
        }
    });
    second.start(1000);
    QTimer::singleShot(std::chrono::minutes(10), &app, [&] {
        std::fprintf(stderr, "line_view_bench: the line did not finish in 10 minutes\n");
        app.exit(1);
    });
    const int status = QApplication::exec();
    const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
    const double cpu_window = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu_window_0;
    const double cpu_process = ThreadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_process_0;
    std::remove(firmware.c_str());

    const LineCounts total = window.Op().Header().total;
    std::printf("ports %d (%s): %d passed, %d failed in %.2f s\n", chips, settings.c_str(),
                total.passed, total.failed, seconds);
    std::printf(
        "timer lateness on the window's thread (every %lld ms, %zu ticks): p50 %.1f ms  "
        "p99 %.1f ms  max %.1f ms  (target p99 <= 100 ms)\n",
        static_cast<long long>(kPeriod.count()), late_ms.size(), bench::Percentile(late_ms, 0.5),
        bench::Percentile(late_ms, 0.99), bench::Percentile(late_ms, 1.0));
    std::printf("tile repaints: at most %d in one second  (target <= 10)\n", most_paints);
    std::printf("CPU per second of the line: window's thread %.3f s/s, whole process %.3f s/s\n",
                cpu_window / seconds, cpu_process / seconds);
    std::printf("peak resident memory: %.1f MiB\n", PeakResidentMiB());
    return status;
}
