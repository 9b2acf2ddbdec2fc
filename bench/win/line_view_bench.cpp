// SPDX-License-Identifier: Apache-2.0
// The Windows production view with many ports running at once, in this process and on its
// thread, as kestrun.exe --line --start runs it: how late a timer of the window's thread fires
// (every 50 ms, re-armed at each tick), how often each tile repaints (its most paints in any
// one second), the CPU time of the window's thread and of the whole process per second of the
// line, and the peak working set. The chips are simulated (a 512 KiB image, latency
// 125 µs, from firmware mode unless SETTINGS says otherwise). Targets: lateness p99 within
// 100 ms, at most 10 repaints of a tile per second. Under Wine these are Wine's figures.
//
// Usage: line_view_bench [CHIPS [SETTINGS]]   (default 32 chips; line_view_figures.sh runs it)
#include <windows.h>

#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_firmware.h"
#include "device/clock.h"
#include "percentile.h"
#include "session/session.h"
#include "text/wide_text.h"
#include "win/line_window.h"

namespace {

using Steady = std::chrono::steady_clock;

double Seconds(FILETIME time) {
    return static_cast<double>(static_cast<unsigned long long>(time.dwHighDateTime) << 32 |
                               time.dwLowDateTime) /
           1e7;
}

double ThreadCpuSeconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}

double ProcessCpuSeconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}

// The peak working set in MiB (under Wine the peak resident memory of the Linux process).
double PeakMiB() {
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    return static_cast<double>(memory.PeakWorkingSetSize) / 1048576.0;
}

// The paints of every tile, counted as the window's thread takes them from its queue.
std::map<HWND, int> paints;

LRESULT CALLBACK CountPaints(int code, WPARAM wparam, LPARAM lparam) {
    const auto* message = reinterpret_cast<const MSG*>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && message->message == WM_PAINT) {
        wchar_t name[32] = {};
        GetClassNameW(message->hwnd, name, 32);
        if (std::wstring_view(name) == L"KestrunLineTile") {
            ++paints[message->hwnd];
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The probe's and the second's timers of the window's thread, and what they measure.
struct Probe {
    static constexpr auto kPeriod = std::chrono::milliseconds(50);
    kestrun::LineWindow* window = nullptr;
    int chips = 0;
    Steady::time_point armed;
    std::vector<double> late_ms;
    std::map<HWND, int> last;
    int most_paints = 0;
    bool done = false;
    kestrun::LineCounts total;
};
Probe probe;

void CALLBACK OnProbe(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    const auto now = Steady::now();
    probe.late_ms.push_back(
        std::chrono::duration<double, std::milli>(now - (probe.armed + Probe::kPeriod)).count());
    probe.armed = now;
    if (!probe.done) {
        SetTimer(nullptr, 0, static_cast<UINT>(Probe::kPeriod.count()), OnProbe);
    }
}

void CALLBACK OnSecond(HWND, UINT, UINT_PTR id, DWORD) {
    for (const auto& [tile, count] : paints) {
        probe.most_paints = std::max(probe.most_paints, count - probe.last[tile]);
        probe.last[tile] = count;
    }
    if (!probe.done && probe.window->Op().Header().total.Units() >= probe.chips) {
        probe.done = true;
        probe.total = probe.window->Op().Header().total;
        KillTimer(nullptr, id);
        // The runs have ended: the window (the thread's dialog without an owner) closes at once.
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND window, LPARAM) -> BOOL {
                if (GetWindow(window, GW_OWNER) == nullptr && IsWindowVisible(window)) {
                    PostMessageW(window, WM_CLOSE, 0, 0);
                }
                return TRUE;
            },
            0);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    using namespace kestrun;
    probe.chips = argc > 1 ? std::max(1, _wtoi(argv[1])) : 32;
    const std::string settings = "chips=" + std::to_string(probe.chips) + "," +
                                 (argc > 2 ? Utf8FromWide(argv[2]) : std::string("latency=125"));
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    LoadLibraryW(L"riched20.dll");

    const std::filesystem::path firmware = WriteBenchFirmware(L"line_view_bench");
    SessionOptions options;
    options.sim = settings;
    Session::Error failure;
    const std::unique_ptr<Session> session = Session::Open(options, failure);
    if (!session) {
        std::fprintf(stderr, "line_view_bench: %s\n", failure.message.c_str());
        return 2;
    }
    LineWindow window(session->Bus(), SystemClock::Instance(), session->Updater(),
                      Language::English, {});
    probe.window = &window;
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, CountPaints, nullptr, GetCurrentThreadId());
    probe.armed = Steady::now();
    SetTimer(nullptr, 0, static_cast<UINT>(Probe::kPeriod.count()), OnProbe);
    SetTimer(nullptr, 0, 1000, OnSecond);
    const Steady::time_point began = Steady::now();
    const double cpu_window_0 = ThreadCpuSeconds();
    const double cpu_process_0 = ProcessCpuSeconds();
    window.Run(Utf8FromWide(firmware.wstring()), true);
    const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
    const double cpu_window = ThreadCpuSeconds() - cpu_window_0;
    const double cpu_process = ProcessCpuSeconds() - cpu_process_0;
    UnhookWindowsHookEx(hook);
    std::error_code error;
    std::filesystem::remove(firmware, error);

    const LineCounts total = probe.total;
    std::printf("ports %d (%s): %d passed, %d failed in %.2f s\n", probe.chips, settings.c_str(),
                total.passed, total.failed, seconds);
    std::printf(
        "timer lateness on the window's thread (every %lld ms, %zu ticks): p50 %.1f ms  "
        "p99 %.1f ms  max %.1f ms  (target p99 <= 100 ms)\n",
        static_cast<long long>(Probe::kPeriod.count()), probe.late_ms.size(),
        bench::Percentile(probe.late_ms, 0.5), bench::Percentile(probe.late_ms, 0.99),
        bench::Percentile(probe.late_ms, 1.0));
    std::printf("tile repaints: at most %d in one second  (target <= 10)\n", probe.most_paints);
    std::printf("CPU per second of the line: window's thread %.3f s/s, whole process %.3f s/s\n",
                cpu_window / seconds, cpu_process / seconds);
    std::printf("peak working set: %.1f MiB\n", PeakMiB());
    return probe.done ? 0 : 1;
}
