// SPDX-License-Identifier: Apache-2.0
// kestrun.exe from the outside, as a Windows program of its own: starts the window on simulated
// chips, finds its dialog, presses its buttons and reads its controls through window messages,
// and closes it. Needs a display (run by window_test.sh under Wine on a virtual X display).
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "text/strings.h"
#include "text/wide_text.h"
#include "win/resource_ids.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

std::wstring W(std::string_view text) {
    return WideFromUtf8(text);
}

std::wstring W(StringId id, Language language) {
    return WideFromUtf8(Text(id, language));
}

// Waits up to `limit` until `done` holds.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::wstring WindowText(HWND window) {
    const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto copied =
        SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(copied));
    return text;
}

std::wstring ClassName(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::size_t Count(const std::wstring& text, std::wstring_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

RECT Rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// kestrun.exe running with `args`, ended at the latest when the test ends.
class Window {
  public:
    explicit Window(const std::vector<std::wstring>& args) {
        const std::filesystem::path program = std::filesystem::absolute(KESTRUN_WIN_PATH);
        std::wstring command_line = L"\"" + program.wstring() + L"\"";
        for (const std::wstring& arg : args) {
            command_line += L" \"" + arg + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                           nullptr, nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            process_ = process.hProcess;
            id_ = process.dwProcessId;
            WaitFor([this] { return (dialog_ = Find(nullptr)) != nullptr; });
        }
    }
    ~Window() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND Dialog() const { return dialog_; }
    HWND Item(int id) const { return GetDlgItem(dialog_, id); }
    HWND StatusBar() const { return FindWindowExW(dialog_, nullptr, STATUSCLASSNAMEW, nullptr); }

    // A visible dialog of the program other than `except` (the main window when null).
    HWND Find(HWND except) const {
        struct Search {
            DWORD id;
            HWND except;
            HWND found;
        } search{id_, except, nullptr};
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                const bool main = GetDlgItem(window, IDC_LOG) != nullptr;
                if (owner == s.id && IsWindowVisible(window) && ClassName(window) == L"#32770" &&
                    window != s.except && (s.except == nullptr) == main) {
                    s.found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    // The text of every child of `dialog` (a message box's text is one of them).
    static std::wstring ChildTexts(HWND dialog) {
        std::wstring texts;
        EnumChildWindows(
            dialog,
            [](HWND child, LPARAM data) -> BOOL {
                *reinterpret_cast<std::wstring*>(data) += WindowText(child) + L"\n";
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&texts));
        return texts;
    }

    // The text of status pane `pane`: the panes are owner-drawn, and the window gives each
    // the address of its text as the pane's data, read here from the program's memory.
    std::wstring PaneText(int pane) const {
        const auto address = SendMessageW(StatusBar(), SB_GETTEXTW, static_cast<WPARAM>(pane), 0);
        std::wstring text;
        for (auto at = static_cast<std::uintptr_t>(address); address != 0 && text.size() < 200;
             at += sizeof(wchar_t)) {
            wchar_t c = 0;
            SIZE_T read = 0;
            if (!ReadProcessMemory(process_, reinterpret_cast<const void*>(at), &c, sizeof c,
                                   &read) ||
                c == L'\0') {
                break;
            }
            text.push_back(c);
        }
        return text;
    }

    // The device list has been filled by a survey that found every chip answering.
    bool ChipReady() const {
        return SendMessageW(Item(IDC_DEVICE_LIST), CB_GETCOUNT, 0, 0) == 1 &&
               SendMessageW(Item(IDC_DEVICE_LIST), CB_GETCURSEL, 0, 0) == 0;
    }

    // Asks the window to close (the close box) and returns its exit status (-1: still open).
    int Close() {
        PostMessageW(dialog_, WM_CLOSE, 0, 0);
        DWORD code = static_cast<DWORD>(-1);
        if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_, &code)) {
            return -1;
        }
        CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
    }

  private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    HWND dialog_ = nullptr;
};

const std::wstring kBlink = std::filesystem::absolute(KESTRUN_EXAMPLES_DIR "/blink.hex").wstring();

TEST(WindowTest, UpgradesTheFirmwareNamedOnTheCommandLine) {
    constexpr Language en = Language::English;
    Window window({L"--sim", L"--lang", L"en", kBlink});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    EXPECT_EQ(WindowText(window.Dialog()), W(StringId::AppTitle, en));
    ASSERT_TRUE(WaitFor([&] { return window.ChipReady(); })) << "no chip listed";
    ASSERT_TRUE(WaitFor([&] {
        return WindowText(window.Item(IDC_FIRMWARE_PATH)).ends_with(L"blink.hex");
    })) << "the firmware was not loaded";
    const std::wstring log = WindowText(window.Item(IDC_LOG));
    EXPECT_NE(log.find(W(StringId::Notes, en).substr(0, 6)), std::wstring::npos) << log;
    EXPECT_EQ(window.PaneText(0), W(StringId::Connected, en));
    EXPECT_EQ(window.PaneText(1), L"Time :  00 : 00");

    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    // Pretreatment, erase, program and verify, then the success banner.
    const std::wstring success = W(StringId::UpgradeSuccessful, en);
    std::wstring text;
    const bool done = WaitFor(
        [&] {
            text = WindowText(window.Item(IDC_LOG));
            const auto banner = text.find(success.substr(0, 30));
            return Count(text, L"[DONE]") == 4 && banner != std::wstring::npos &&
                   banner > text.rfind(L"[DONE]");
        },
        120s);
    ASSERT_TRUE(done) << Utf8FromWide(text);
    EXPECT_EQ(text.find(L"[FAIL]"), std::wstring::npos);
    EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(window.Item(IDC_START)) != FALSE; }));
    EXPECT_EQ(SendMessageW(FindWindowExW(window.StatusBar(), nullptr, PROGRESS_CLASSW, nullptr),
                           PBM_GETPOS, 0, 0),
              100);
    EXPECT_EQ(window.PaneText(0), W(StringId::Connected, en));
    // The elapsed time ran during the upgrade and stays.
    const std::wstring elapsed = window.PaneText(1);
    EXPECT_TRUE(elapsed.starts_with(L"Time :  00 : ")) << Utf8FromWide(elapsed);
    EXPECT_NE(elapsed, L"Time :  00 : 00");

    // Larger: the log pane grows both ways, Start moves right, the status bar spans the
    // bottom; smaller than at start: the window keeps its first size.
    const RECT first = Rect(window.Dialog());
    const RECT log_before = Rect(window.Item(IDC_LOG));
    const RECT start_before = Rect(window.Item(IDC_START));
    SetWindowPos(window.Dialog(), nullptr, 0, 0, first.right - first.left + 100,
                 first.bottom - first.top + 80, SWP_NOMOVE | SWP_NOZORDER);
    const RECT log_after = Rect(window.Item(IDC_LOG));
    EXPECT_EQ(log_after.right - log_after.left, log_before.right - log_before.left + 100);
    EXPECT_EQ(log_after.bottom - log_after.top, log_before.bottom - log_before.top + 80);
    EXPECT_EQ(Rect(window.Item(IDC_START)).left - Rect(window.Dialog()).left,
              start_before.left - first.left + 100);
    RECT client{};
    GetClientRect(window.Dialog(), &client);
    RECT bar = Rect(window.StatusBar());
    MapWindowPoints(HWND_DESKTOP, window.Dialog(), reinterpret_cast<POINT*>(&bar), 2);
    EXPECT_EQ(bar.bottom, client.bottom);
    EXPECT_EQ(bar.right - bar.left, client.right);
    SetWindowPos(window.Dialog(), nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
    const RECT smallest = Rect(window.Dialog());
    EXPECT_EQ(smallest.right - smallest.left, first.right - first.left);
    EXPECT_EQ(smallest.bottom - smallest.top, first.bottom - first.top);

    EXPECT_EQ(window.Close(), 0);
}

TEST(WindowTest, ChineseCaptionMessageBoxAndAboutBox) {
    constexpr Language zh = Language::Chinese;
    Window window({L"--sim", L"--lang", L"zh"});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    EXPECT_EQ(WindowText(window.Dialog()), W(StringId::AppTitle, zh));
    EXPECT_EQ(WindowText(window.Item(IDC_START)), W("开始升级"));
    EXPECT_EQ(WindowText(window.Item(IDC_FIRMWARE_PATH)), W(StringId::SelectFirmwarePrompt, zh));
    ASSERT_TRUE(WaitFor([&] { return window.ChipReady(); })) << "no chip listed";
    EXPECT_EQ(window.PaneText(0), W(StringId::Connected, zh));

    // No firmware: Start is refused in a message box.
    PostMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    HWND box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = window.Find(window.Dialog())) != nullptr; }));
    EXPECT_NE(Window::ChildTexts(box).find(W(StringId::SelectFirmwareFirst, zh)),
              std::wstring::npos)
        << Utf8FromWide(Window::ChildTexts(box));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }));

    // The system menu's About entry opens the About box, whose name line is string 121.
    PostMessageW(window.Dialog(), WM_SYSCOMMAND, IDM_ABOUT, 0);
    HWND about = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (about = window.Find(window.Dialog())) != nullptr; }));
    EXPECT_EQ(WindowText(about), W("关于"));
    EXPECT_EQ(WindowText(GetDlgItem(about, IDC_ABOUT_NAME)), W(StringId::AppTitle, zh));
    PostMessageW(about, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(about); }));

    EXPECT_EQ(window.Close(), 0);
}

}  // namespace
}  // namespace kestrun
