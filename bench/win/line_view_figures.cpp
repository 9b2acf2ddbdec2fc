// SPDX-License-Identifier: Apache-2.0
// The Windows production view (kestrun.exe --line --start) against kestrun-cli.exe flash --all
// on the same 16 simulated chips from firmware mode (a 512 KiB image), under Wine on a virtual X
// display (run by bench/win/line_view_figures.sh): the view's time from its start until its header
// counts 16 passed, the command's from its start to its end (medians of RUNS runs, default 3), and
// how long the view took to come up. Target: within 1.05 times. Wine is not Windows: these are
// Wine's figures.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_firmware.h"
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int runs = argc > 1 ? std::max(1, _wtoi(argv[1])) : 3;
    const std::filesystem::path file = WriteBenchFirmware(L"line_view_figures");
    const std::wstring firmware = file.wstring();

    std::vector<double> view_times, up_times, cli_times;
    for (int run = 0; run < runs; ++run) {
        const auto began = Clock::now();
        Window window({L"--line", L"--start", L"--lang", L"en", Sim(16), firmware});
        up_times.push_back(Seconds(Clock::now() - began));
        if (window.Dialog() == nullptr ||
            !Poll([&] { return AllPassed(window, 16); }, std::chrono::milliseconds(20))) {
            std::fputs("line_view_figures: the view did not upgrade 16 chips\n", stderr);
            return 1;
        }
        view_times.push_back(Seconds(Clock::now() - began));
        window.Close();
        const double cli = CliRun(Sim(16) + L" flash --all \"" + firmware + L"\"");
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
    std::error_code error;
    std::filesystem::remove(file, error);

    return 0;
}
