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

// The run's end has been logged: its banner after its last phase mark.
bool RunLogged(const Window& window, StringId banner) {
    const std::wstring text = WindowText(window.Item(IDC_LOG));
    const std::wstring words = W(banner, Language::English).substr(0, 20);
    const auto at = text.rfind(words);
    return at != std::wstring::npos && at > text.rfind(L"]");
}

// The centre of `inner` lies within `slack` pixels of the centre of `outer`.
void ExpectCentredOver(HWND inner, HWND outer, int slack = 2) {
    const RECT a = Rect(inner);
    const RECT b = Rect(outer);
    EXPECT_NEAR((a.left + a.right) / 2, (b.left + b.right) / 2, slack);
    EXPECT_NEAR((a.top + a.bottom) / 2, (b.top + b.bottom) / 2, slack);
}

// The window is up with its chip listed and blink.hex loaded.
bool ReadyWithBlink(const Window& window) {
    return window.Dialog() != nullptr && WaitFor([&] {
               return window.ChipReady() &&
                      WindowText(window.Item(IDC_FIRMWARE_PATH)).ends_with(L"blink.hex");
           });
}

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

// --record in the single-chip window, noted for bug-report; a replay of it whose first report
// sent was changed ends there, told in the log.
TEST(WindowTest, RecordsAndTellsAReplayThatDiffersInTheLog) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / L"kestrun-record";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The note of the last recording goes to the test's own folder.
    SetEnvironmentVariableW(L"LOCALAPPDATA", dir.c_str());
    const std::filesystem::path recording = dir / L"one.krec";
    {
        Window window({L"--sim=mode=updater", L"--record", recording.wstring(), kBlink});
        ASSERT_TRUE(ReadyWithBlink(window));
        EXPECT_EQ(window.Close(), 0);
    }
    std::ifstream note(dir / L"kestrun" / L"last-recording", std::ios::binary);
    std::string noted;
    std::getline(note, noted);
    EXPECT_EQ(noted, Utf8FromWide(recording.wstring()));
    const std::filesystem::path replayed = dir / L"changed.krec";
    const std::wstring told = WithFirstReportChanged(recording, replayed, Language::English);
    ASSERT_FALSE(told.empty());
    Window window({L"--sim=replay=" + replayed.wstring(), L"--lang", L"en"});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    std::wstring log;
    EXPECT_TRUE(WaitFor([&] {
        log = WindowText(window.Item(IDC_LOG));
        return log.find(told) != std::wstring::npos;
    })) << Utf8FromWide(log);
    EXPECT_EQ(window.Close(), 0);
}

TEST(WindowTest, ClosedDuringAnUpgradeItSaysSoAndClosesWhenTheUpgradeHasEnded) {
    Window window({L"--sim", L"--lang", L"en", kBlink});
    ASSERT_TRUE(ReadyWithBlink(window));
    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    PostMessageW(window.Dialog(), WM_CLOSE, 0, 0);
    HWND notice = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (notice = window.Find(window.Dialog())) != nullptr; }));
    EXPECT_EQ(WindowText(GetDlgItem(notice, IDC_NOTICE_TEXT)),
              W(StringId::CloseWhileRunning, Language::English));
    EXPECT_TRUE(IsWindow(window.Dialog())) << "the window closed during the upgrade";
    EXPECT_EQ(window.WaitForExit(120s), 0);
}

// The keyboard works all along: Enter presses the button with the focus (Select Firmware at
// start, whose dialog opens centred on the window); during a run the focus is on the log,
// where Escape shows the close notice, which Enter and Escape put away, at every attempt;
// after the run Start Upgrade has the focus again and the log shows its last line. F1 opens
// the About box, centred too.
TEST(WindowTest, TheKeyboardWorksBeforeDuringAndAfterARun) {
    Window window({L"--sim", L"--lang", L"en", kBlink});
    ASSERT_TRUE(ReadyWithBlink(window));
    EXPECT_EQ(window.Focus(), window.Item(IDC_SELECT_FIRMWARE));
    window.Press(VK_RETURN);
    HWND files = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (files = window.Find(window.Dialog())) != nullptr; }))
        << "Enter did not press Select Firmware";
    ExpectCentredOver(files, window.Dialog(), 16);  // it still grows a little once shown
    PostMessageW(files, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(files); }));

    window.Press(VK_F1);
    HWND about = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (about = window.Find(window.Dialog())) != nullptr; }))
        << "F1 did not open the About box";
    EXPECT_EQ(WindowText(GetDlgItem(about, IDC_ABOUT_NAME)),
              W(StringId::AppTitle, Language::English));
    ExpectCentredOver(about, window.Dialog());
    PostMessageW(about, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(about); }));

    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowEnabled(window.Item(IDC_START)); }));
    EXPECT_EQ(window.Focus(), window.Item(IDC_LOG));
    for (const UINT key : {VK_RETURN, VK_ESCAPE}) {
        window.Press(VK_ESCAPE);  // on the log: a close attempt
        HWND notice = nullptr;
        ASSERT_TRUE(WaitFor([&] {
            notice = window.Find(window.Dialog());
            return notice != nullptr && GetDlgItem(notice, IDC_NOTICE_TEXT) != nullptr;
        })) << "no close notice for key "
            << key;
        ExpectCentredOver(notice, window.Dialog());
        ASSERT_TRUE(WaitFor([&] { return window.Focus() == GetDlgItem(notice, IDOK); }));
        window.Press(key);
        ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(notice); })) << "key " << key;
        // The focus goes back to the window (its log) when the notice goes.
        SetForegroundWindow(window.Dialog());
        ASSERT_TRUE(WaitFor([&] { return window.Focus() == window.Item(IDC_LOG); }));
    }
    // Closing was asked for: the window closes once the run has ended well.
    EXPECT_EQ(window.WaitForExit(120s), 0);
}

// After a run the focus is back on Start Upgrade, Tab moves it on, and the log shows its end
// (with the automatic upgrade's line after the run's, the log is taller than its pane).
TEST(WindowTest, AfterARunStartUpgradeHasTheFocusAndTheLogShowsItsEnd) {
    Window window({L"--sim", L"--lang", L"en", kBlink});
    ASSERT_TRUE(ReadyWithBlink(window));
    SendMessageW(window.Item(IDC_AUTO_UPGRADE), BM_CLICK, 0, 0);
    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowEnabled(window.Item(IDC_START)); }));
    ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(window.Item(IDC_START)); }, 120s));
    ASSERT_TRUE(WaitFor([&] { return window.Focus() == window.Item(IDC_START); }));
    // Scrolled to the end: its first line above the pane, the bottom of its last line (where
    // the empty line after the last line break begins) inside it.
    HWND log = window.Item(IDC_LOG);
    RECT pane{};
    GetClientRect(log, &pane);
    const auto top_of_line = [&](LRESULT line) {
        const LRESULT at = SendMessageW(log, EM_LINEINDEX, line, 0);
        return static_cast<short>(HIWORD(SendMessageW(log, EM_POSFROMCHAR, at, 0)));
    };
    const LRESULT lines = SendMessageW(log, EM_GETLINECOUNT, 0, 0);
    EXPECT_LT(top_of_line(0), 0) << "the log did not scroll";
    EXPECT_GT(top_of_line(lines - 2), 0);
    EXPECT_LE(top_of_line(lines - 1), pane.bottom) << "the last line is cut";
    window.Press(VK_TAB);
    ASSERT_TRUE(WaitFor([&] { return window.Focus() == window.Item(IDC_AUTO_UPGRADE); }));
    window.Press(VK_ESCAPE);
    EXPECT_EQ(window.WaitForExit(20s), 0);
}

// A log-off or shutdown during a run is held off (the question is answered no); when the
// session ends anyway, the answer waits for the run's end, which is whole.
TEST(WindowTest, TheEndOfTheSessionWaitsForTheRun) {
    Window window({L"--sim", L"--lang", L"en", kBlink});
    ASSERT_TRUE(ReadyWithBlink(window));
    DWORD_PTR answer = 1;
    ASSERT_TRUE(SendMessageTimeoutW(window.Dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                    SMTO_NORMAL, 5000, &answer));
    EXPECT_EQ(answer, 1u) << "no run: the session may end";
    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowEnabled(window.Item(IDC_START)); }));
    ASSERT_TRUE(SendMessageTimeoutW(window.Dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                    SMTO_NORMAL, 5000, &answer));
    EXPECT_EQ(answer, 0u) << "the session's end was not held off";
    EXPECT_FALSE(RunLogged(window, StringId::UpgradeSuccessful));
    ASSERT_TRUE(SendMessageTimeoutW(window.Dialog(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                    SMTO_NORMAL, 120000, &answer));
    const std::wstring log = WindowText(window.Item(IDC_LOG));
    EXPECT_EQ(Count(log, L"[DONE]"), 4u) << Utf8FromWide(log);
    EXPECT_TRUE(RunLogged(window, StringId::UpgradeSuccessful)) << Utf8FromWide(log);
}

// Closed during a run that then fails: the window stays, showing the failure, until it is
// closed again.
TEST(WindowTest, AFailureAfterACloseStaysInSight) {
    Window window({L"--sim=flip=40", L"--lang", L"en", kBlink});
    ASSERT_TRUE(ReadyWithBlink(window));
    SendMessageW(window.Item(IDC_START), BM_CLICK, 0, 0);
    PostMessageW(window.Dialog(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return window.Find(window.Dialog()) != nullptr; }));
    ASSERT_TRUE(WaitFor(
        [&] {
            return IsWindowEnabled(window.Item(IDC_START)) &&
                   WindowText(window.Item(IDC_LOG)).find(L"[FAIL]") != std::wstring::npos;
        },
        120s))
        << Utf8FromWide(WindowText(window.Item(IDC_LOG)));
    EXPECT_EQ(window.WaitForExit(2s), -1) << "the window went with the failure";
    EXPECT_TRUE(IsWindowVisible(window.Dialog()));
    EXPECT_EQ(window.Close(), 0);
}

// Moved to a monitor of another scale, the window lays itself out anew at that scale.
TEST(WindowTest, AnotherScaleLaysTheWindowOutAnew) {
    Window window({L"--sim", L"--lang", L"en"});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    const RECT frame = Rect(window.Dialog());
    const RECT start = Rect(window.Item(IDC_START));
    SendMessageW(window.Dialog(), WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
    const RECT frame_after = Rect(window.Dialog());
    const RECT start_after = Rect(window.Item(IDC_START));
    EXPECT_NEAR(start_after.right - start_after.left, (start.right - start.left) * 3 / 2, 2);
    EXPECT_NEAR(start_after.bottom - start_after.top, (start.bottom - start.top) * 3 / 2, 2);
    EXPECT_NEAR(start_after.left - frame_after.left, (start.left - frame.left) * 3 / 2, 3);
    EXPECT_NEAR(frame_after.right - frame_after.left, (frame.right - frame.left) * 3 / 2, 3);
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
    const std::wstring message = window.TakeMessage();
    EXPECT_NE(message.find(W(StringId::SelectFirmwareFirst, zh)), std::wstring::npos)
        << Utf8FromWide(message);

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
