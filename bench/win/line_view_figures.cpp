// SPDX-License-Identifier: Apache-2.0
// Figures of the Windows production view (kestrun.exe --line), under Wine on a virtual X
// display (run by bench/win/line_view_figures.sh):
//   1. 16 simulated chips from firmware mode: the view's time from its start until every tile
//      has passed, against kestrun-cli.exe flash --all on the same chips from its start to its
//      end (medians of RUNS runs, default 3), and how long the view took to come up. Target:
//      within 1.05 times.
//   2. 32 simulated ports running at once: the view's CPU time (user + system) per second of
//      the line's run, and its peak resident memory, as Linux counts the Wine process.
// The view is watched through its header's totals (one control's text; four times a second
// while the CPU time is measured, so that the watching costs the window little). Wine is not
// Windows: these are Wine's figures.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "window_driver.h"

namespace {

using namespace kestrun;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::wstring Sim(int chips) {
    return L"--sim=chips=" + std::to_wstring(chips) + L",latency=125";
}

// Waits until `done` holds, looking every `period`; false after five minutes.
bool Poll(const std::function<bool()>& done, std::chrono::milliseconds period) {
    const auto end = Clock::now() + std::chrono::minutes(5);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(period);
    }
    return true;
}

// The header's totals say `chips` passed.
bool AllPassed(const Window& window, int chips) {
    return WindowText(window.Item(IDC_LINE_TOTAL))
               .find(L"Passed " + std::to_wstring(chips) + L" ") != std::wstring::npos;
}

// kestrun-cli.exe `args` from its start to its end, in seconds (negative: it failed).
double CliRun(const std::wstring& args) {
    const std::filesystem::path cli = std::filesystem::absolute(KESTRUN_CLI_PATH);
    std::wstring command = L"\"" + cli.wstring() + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const auto began = Clock::now();
    if (!CreateProcessW(cli.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    const double took = Seconds(Clock::now() - began);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code == 0 ? took : -1;
}

// Under Wine a Windows program is a Linux process, whose figures Wine does not give other
// programs (GetProcessTimes of another process says 0): they are read from /proc, on drive Z.
// The process is kestrun.exe with `marker` on its command line; 0 when there is none.
int LinuxProcess(const std::string& marker) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(L"Z:\\proc", error)) {
        const std::wstring name = entry.path().filename().wstring();
        if (name.empty() || !std::all_of(name.begin(), name.end(), iswdigit)) {
            continue;
        }
        std::ifstream in(entry.path() / L"cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), {});
        if (line.find(marker) != std::string::npos &&
            line.find("kestrun.exe") != std::string::npos) {
            return std::stoi(name);
        }
    }
    return 0;
}

// The CPU time (user + system) of Linux process `pid` in seconds, at 100 ticks a second.
double CpuSeconds(int pid) {
    std::ifstream in(std::filesystem::path(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat"));
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);  // utime, stime
        }
    }
    return ticks / 100;
}

// The peak resident memory of Linux process `pid` in MiB (VmHWM).
double PeakMiB(int pid) {
    std::ifstream in(std::filesystem::path(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int runs = argc > 1 ? std::max(1, _wtoi(argv[1])) : 3;
    const std::wstring blink =
        std::filesystem::absolute(KESTRUN_EXAMPLES_DIR "/blink.hex").wstring();

    // 1. 16 chips: the view against flash --all.
    std::vector<double> view_times, up_times, cli_times;
    for (int run = 0; run < runs; ++run) {
        const auto began = Clock::now();
        Window window({L"--line", L"--start", L"--lang", L"en", Sim(16), blink});
        up_times.push_back(Seconds(Clock::now() - began));
        if (window.Dialog() == nullptr ||
            !Poll([&] { return AllPassed(window, 16); }, std::chrono::milliseconds(20))) {
            std::fputs("line_view_figures: the view did not upgrade 16 chips\n", stderr);
            return 1;
        }
        view_times.push_back(Seconds(Clock::now() - began));
        window.Close();
        const double cli = CliRun(Sim(16) + L" flash --all \"" + blink + L"\"");
        if (cli < 0) {
            std::fputs("line_view_figures: kestrun-cli.exe flash --all failed\n", stderr);
            return 1;
        }
        cli_times.push_back(cli);
    }
    const double view = Median(view_times);
    const double cli = Median(cli_times);
    std::printf(
        "16 chips, median of %d: view %.2f s (up after %.2f s), flash --all %.2f s, "
        "ratio %.3f\n",
        runs, view, Median(up_times), cli, view / cli);

    // 2. 32 ports at once: CPU time per second of the run, peak resident memory. The report
    // file's name marks the process.
    const std::wstring name =
        L"line-view-figures-" + std::to_wstring(GetCurrentProcessId()) + L".jsonl";
    const std::filesystem::path report = std::filesystem::temp_directory_path() / name;
    Window window(
        {L"--line", L"--start", L"--lang", L"en", Sim(32), L"--report", report.wstring(), blink});
    const int pid = window.Dialog() != nullptr ? LinuxProcess(Utf8FromWide(name)) : 0;
    const double cpu_before = pid != 0 ? CpuSeconds(pid) : 0;
    const auto began = Clock::now();
    if (pid == 0 || !Poll([&] { return AllPassed(window, 32); }, std::chrono::milliseconds(250))) {
        std::fputs("line_view_figures: the view did not upgrade 32 chips\n", stderr);
        return 1;
    }
    const double wall = Seconds(Clock::now() - began);
    const double cpu = CpuSeconds(pid) - cpu_before;
    const double peak = PeakMiB(pid);
    window.Close();
    std::error_code error;
    std::filesystem::remove(report, error);
    std::printf(
        "32 ports: run %.2f s, CPU %.2f s, %.3f s of CPU per second, peak resident "
        "memory %.1f MiB\n",
        wall, cpu, cpu / wall, peak);
    return 0;
}
