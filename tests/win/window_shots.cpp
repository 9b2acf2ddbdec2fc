// SPDX-License-Identifier: Apache-2.0
// Pictures of kestrun.exe for the README (make screenshots): the window on a simulated chip in
// upgrade mode with 2 MiB of flash, in English and in Chinese, at start and after an upgrade,
// and the production view during a line with passed, failed and running tiles, written as BMP
// files windows-LANG-start.bmp, windows-LANG-upgraded.bmp and windows-LANG-line.bmp into the
// folder given. Run under Wine on a virtual X display (window_test.sh).
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "window_driver.h"

int wmain(int argc, wchar_t** argv) {
    using namespace kestrun;
    if (argc != 2) {
        std::fputs("usage: window_shots FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // The example where a user would keep it: the path field shows it.
    const std::filesystem::path blink = L"C:\\firmware\\blink.hex";
    std::error_code error;
    std::filesystem::create_directories(blink.parent_path(), error);
    std::filesystem::copy_file(KESTRUN_EXAMPLES_DIR "/blink.hex", blink,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        std::fprintf(stderr, "window_shots: cannot copy the example: %s\n",
                     error.message().c_str());
        return 1;
    }
    for (const auto& [code, language] :
         {std::pair{L"en", Language::English}, std::pair{L"zh", Language::Chinese}}) {
        Window window({L"--sim=mode=upgrade,flash=2M", L"--lang", code, blink.wstring()});
        const std::wstring name = std::wstring(L"windows-") + code;
        const std::wstring banner = W(StringId::UpgradeSuccessful, language).substr(0, 10);
        const bool ok =
            window.Dialog() != nullptr && WaitFor([&] { return window.ChipReady(); }) &&
            WaitFor([&] {
                return WindowText(window.Item(IDC_FIRMWARE_PATH)).ends_with(L"blink.hex");
            }) &&
            window.Capture(folder / (name + L"-start.bmp")) &&
            (SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0), true) &&
            WaitFor(
                [&] { return WindowText(window.Item(IDC_LOG)).find(banner) != std::wstring::npos; },
                std::chrono::seconds(120)) &&
            WaitFor([&] { return IsWindowEnabled(window.Item(IDC_START)) != FALSE; }) &&
            window.Capture(folder / (name + L"-upgraded.bmp")) && window.Close() == 0;
        if (!ok) {
            std::fprintf(stderr, "window_shots: the %ls window did not come through\n", code);
            return 1;
        }
    }
    // The production view during a line: chip 2's data refused (a failed tile), chip 4 slow
    // (still running when the picture is taken), the others passed.
    for (const auto& [code, language] :
         {std::pair{L"en", Language::English}, std::pair{L"zh", Language::Chinese}}) {
        Window window({L"--line", L"--start", L"--lang", code,
                       L"--sim=chips=4,mode=upgrade,restarts=fast,2:fail=data,4:latency=20000",
                       blink.wstring()});
        const auto state = [&](int tile) { return window.TileLines(tile)[2]; };
        const std::wstring passed = W(StringId::PortPassed, language);
        const std::wstring failed = W(StringId::PortFailed, language);
        const bool ok = window.Dialog() != nullptr &&
                        WaitFor(
                            [&] {
                                return state(0) == passed && state(1).starts_with(failed) &&
                                       state(2) == passed &&
                                       state(3).find(L'%') != std::wstring::npos &&
                                       !state(3).ends_with(L" 0%");
                            },
                            std::chrono::seconds(120)) &&
                        window.Capture(folder / (std::wstring(L"windows-") + code + L"-line.bmp"));
        // The slow chip's run is not waited for: the program is ended with the picture taken.
        if (!ok) {
            std::fprintf(stderr, "window_shots: the %ls production view did not come through\n",
                         code);
            return 1;
        }
    }
    return 0;
}
