// SPDX-License-Identifier: Apache-2.0
// kestrun.exe from the outside, as a Windows program of its own: starts the window on simulated
// chips, finds its dialog, presses its buttons and reads its controls through window messages,
// and closes it. Needs a display (run by window_test.sh under Wine on a virtual X display).
#include <gtest/gtest.h>

#include "text/strings.h"
#include "win/win_resources.h"
#include "window_driver.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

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

TEST(WindowTest, ClosedDuringAnUpgradeItSaysSoAndClosesWhenTheUpgradeHasEnded) {
    Window window({L"--sim", L"--lang", L"en", kBlink});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    ASSERT_TRUE(WaitFor([&] {
        return window.ChipReady() &&
               WindowText(window.Item(IDC_FIRMWARE_PATH)).ends_with(L"blink.hex");
    }));
    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    PostMessageW(window.Dialog(), WM_CLOSE, 0, 0);
    HWND notice = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (notice = window.Find(window.Dialog())) != nullptr; }));
    EXPECT_EQ(WindowText(GetDlgItem(notice, IDC_NOTICE_TEXT)),
              W(StringId::CloseWhileRunning, Language::English));
    EXPECT_TRUE(IsWindow(window.Dialog())) << "the window closed during the upgrade";
    EXPECT_EQ(window.WaitForExit(120s), 0);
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

// The program's dialog templates in `language`, laid out here (hidden) as the program lays
// them out, in the font the templates name.
class Templates {
  public:
    Templates()
        : module_(LoadLibraryExW(std::filesystem::absolute(KESTRUN_WIN_PATH).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
        InitCommonControlsEx(&controls);
        LoadLibraryW(L"riched20.dll");
    }
    ~Templates() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    Templates(const Templates&) = delete;
    Templates& operator=(const Templates&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    // Dialog `id` in `language`; null when it cannot be made. To destroy.
    HWND Make(int id, Language language) const {
        return CreateDialogIndirectParamW(
            module_, WinResources(module_, language).Dialog(id), nullptr,
            [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    }

  private:
    HMODULE module_;
};

// The templates' texts are the program's texts, in both languages.
TEST(WindowTest, TemplatesShowTheTextsOfTheTable) {
    const Templates templates;
    ASSERT_TRUE(templates.Loaded()) << GetLastError();
    for (Language language : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(int(language));
        HWND main = templates.Make(IDD_MAIN, language);
        ASSERT_NE(main, nullptr) << GetLastError();
        for (const auto& [id, text] : {std::pair{IDC_SELECT_FIRMWARE, StringId::SelectFirmware},
                                       std::pair{IDC_START, StringId::StartUpgrade},
                                       std::pair{IDC_AUTO_UPGRADE, StringId::AutoUpgrade},
                                       std::pair{IDC_CLEAR, StringId::Clear},
                                       std::pair{IDC_VIEW_NOTES, StringId::ViewNotes}}) {
            EXPECT_EQ(WindowText(GetDlgItem(main, id)), W(text, language)) << id;
        }
        // The labels have no id of their own.
        const std::wstring labels = Window::ChildTexts(main);
        for (StringId text : {StringId::ChipList, StringId::NotesLabel}) {
            EXPECT_NE(labels.find(L"\n" + W(text, language) + L"\n"), std::wstring::npos)
                << Utf8FromWide(labels);
        }
        DestroyWindow(main);

        HWND about = templates.Make(IDD_ABOUT, language);
        ASSERT_NE(about, nullptr) << GetLastError();
        EXPECT_EQ(WindowText(about), W(StringId::AboutCaption, language));
        EXPECT_EQ(WindowText(GetDlgItem(about, IDC_ABOUT_LINE)), W(StringId::AboutLine, language));
        EXPECT_EQ(WindowText(GetDlgItem(about, IDOK)), W(StringId::Ok, language));
        DestroyWindow(about);
    }
}

// The About box's lines fit their controls in both languages: each line, wrapped to its
// control's width as a static control wraps it, needs no more height than the control has.
TEST(WindowTest, AboutBoxLinesFitInBothLanguages) {
    const Templates templates;
    ASSERT_TRUE(templates.Loaded()) << GetLastError();
    for (Language language : {Language::English, Language::Chinese}) {
        SCOPED_TRACE(int(language));
        HWND about = templates.Make(IDD_ABOUT, language);
        ASSERT_NE(about, nullptr) << GetLastError();
        // The window puts its name there when the box is shown.
        SetDlgItemTextW(about, IDC_ABOUT_NAME, W(StringId::AppTitle, language).c_str());
        for (const int id : {IDC_ABOUT_NAME, IDC_ABOUT_LINE}) {
            HWND line = GetDlgItem(about, id);
            const std::wstring shown = WindowText(line);
            RECT room{};
            GetClientRect(line, &room);
            HDC dc = GetDC(line);
            const HGDIOBJ old =
                SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(line, WM_GETFONT, 0, 0)));
            RECT needed{0, 0, room.right, 0};
            DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &needed,
                      DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
            SelectObject(dc, old);
            ReleaseDC(line, dc);
            EXPECT_FALSE(shown.empty()) << id;
            EXPECT_LE(needed.right, room.right) << Utf8FromWide(shown);
            EXPECT_LE(needed.bottom, room.bottom)
                << Utf8FromWide(shown) << ": " << needed.right << " x " << needed.bottom
                << " needed, " << room.right << " x " << room.bottom << " there";
        }
        DestroyWindow(about);
    }
}

}  // namespace
}  // namespace kestrun
