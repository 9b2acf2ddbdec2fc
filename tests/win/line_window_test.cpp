// SPDX-License-Identifier: Apache-2.0
// kestrun.exe --line from the outside, driven as the window test drives the single-chip window:
// the production view on simulated chips shows the line operator's state (header, tiles in
// their order, state words and colours, progress, counters), opens a tile's log, works from
// the keyboard, speaks both languages and never closes in the middle of a run.
#include <gtest/gtest.h>

#include "text/strings.h"
#include "window_driver.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

const std::wstring kBlink = std::filesystem::absolute(KESTRUN_EXAMPLES_DIR "/blink.hex").wstring();

HWND Tile(const Window& window, int index) {
    return window.Tile(index);
}

std::vector<std::wstring> TileLines(const Window& window, int index) {
    return window.TileLines(index);
}

std::wstring State(const Window& window, int index) {
    return window.TileLines(index)[2];
}

// The colour on the screen just inside the tile's left edge: its frame.
COLORREF FrameColour(HWND tile) {
    const RECT rect = Rect(tile);
    HDC screen = GetDC(nullptr);
    const COLORREF colour = GetPixel(screen, rect.left + 1, (rect.top + rect.bottom) / 2);
    ReleaseDC(nullptr, screen);
    return colour;
}

// Every one of the first `tiles` tiles shows a run's end, passed or failed.
bool AllEnded(const Window& window, int tiles, Language language) {
    for (int i = 0; i < tiles; ++i) {
        const std::wstring state = State(window, i);
        if (state != W(StringId::PortPassed, language) &&
            !state.starts_with(W(StringId::PortFailed, language))) {
            return false;
        }
    }
    return true;
}

// A report file for a test of its own, not there yet.
std::filesystem::path NewReport(const std::wstring& test) {
    const std::filesystem::path report =
        std::filesystem::temp_directory_path() / (L"kestrun-line-" + test + L".jsonl");
    std::filesystem::remove(report);
    return report;
}

// The runs of the report that passed.
int PassedRuns(const std::filesystem::path& report) {
    std::ifstream lines(report);
    int ok = 0;
    for (std::string line; std::getline(lines, line);) {
        ok += line.find("\"ok\":true") != std::string::npos ? 1 : 0;
    }
    return ok;
}

// Two chips upgraded slowly enough to be caught in their runs, from the start, each finished
// run into `report`.
std::vector<std::wstring> SlowLineArguments(const std::filesystem::path& report) {
    return {
        L"--line",   L"--start",       L"--lang", L"en", L"--sim=chips=2,mode=upgrade,latency=700",
        L"--report", report.wstring(), kBlink};
}

// Both tiles show a run under way.
bool BothRunning(const Window& window) {
    return window.Dialog() != nullptr && WaitFor([&] {
               return State(window, 0).find(L"%") != std::wstring::npos &&
                      State(window, 1).find(L"%") != std::wstring::npos;
           });
}

// Four chips on a line that starts at once, the second one's data refused: three tiles pass,
// one fails in its programming, each in its port's order, and the header counts them. A tile
// opens its run's log.
TEST(LineWindowTest, ShowsTheLineOperatorsStateAndATilesLog) {
    constexpr Language en = Language::English;
    Window window({L"--line", L"--start", L"--lang", L"en",
                   L"--sim=chips=4,mode=upgrade,restarts=fast,2:fail=data", kBlink});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    EXPECT_EQ(WindowText(window.Dialog()), W(StringId::LineTitle, en));
    const std::wstring passed = W(StringId::PortPassed, en);
    ASSERT_TRUE(
        WaitFor([&] { return Tile(window, 3) != nullptr && AllEnded(window, 4, en); }, 120s))
        << Utf8FromWide(WindowText(Tile(window, 0)));
    EXPECT_EQ(Tile(window, 4), nullptr) << "a tile too many";
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::wstring> lines = TileLines(window, i);
        EXPECT_EQ(lines[0],
                  W(FilledText(StringId::PortTileName, en, {"sim-" + std::to_string(i + 1)})));
        EXPECT_EQ(lines[1], L"Device01 - Flash：512 KB");
        const bool fails = i == 1;
        if (fails) {
            // The phase by its caption in the log, without the log's spacing.
            std::string phase(Text(StringId::CaptionProgram, en));
            phase.erase(0, phase.find_first_not_of(" -"));
            phase.erase(phase.find_last_not_of(" \t") + 1);
            EXPECT_EQ(lines[2], W(FilledText(StringId::PortFailedIn, en, {phase})));
        } else {
            EXPECT_EQ(lines[2], passed);
        }
        EXPECT_TRUE(lines[3].starts_with(L"Time :  00 : ")) << Utf8FromWide(lines[3]);
        EXPECT_TRUE(lines[4].starts_with(fails ? L"Passed 0  Failed 1  Yield 0"
                                               : L"Passed 1  Failed 0  Yield 100"))
            << Utf8FromWide(lines[4]);
        HWND progress = GetDlgItem(Tile(window, i), IDC_TILE_PROGRESS);
        EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), fails ? 0 : 100);
        EXPECT_EQ(FrameColour(Tile(window, i)), fails ? RGB(225, 50, 25) : RGB(0, 128, 0));
    }
    EXPECT_EQ(WindowText(window.Item(IDC_LINE_TITLE)), L"Firmware blink.hex");
    const std::wstring hash = WindowText(window.Item(IDC_LINE_HASH));
    EXPECT_TRUE(hash.starts_with(L"SHA-256 ") && hash.size() == 8 + 12) << Utf8FromWide(hash);
    EXPECT_TRUE(WindowText(window.Item(IDC_LINE_TOTAL))
                    .starts_with(L"Since start: Passed 3  Failed 1  Yield 75"))
        << Utf8FromWide(WindowText(window.Item(IDC_LINE_TOTAL)));
    EXPECT_FALSE(IsWindowEnabled(window.Item(IDC_SELECT_FIRMWARE)))
        << "firmware changeable while running";
    EXPECT_FALSE(IsWindowEnabled(window.Item(IDC_LINE_START)));
    EXPECT_TRUE(IsWindowEnabled(window.Item(IDC_LINE_STOP)));

    // A click on the failed tile: its run's log, with the failure's banner after its phases.
    PostMessageW(Tile(window, 1), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    PostMessageW(Tile(window, 1), WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
    HWND log = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (log = window.Find(window.Dialog())) != nullptr; }));
    EXPECT_EQ(WindowText(log), W(FilledText(StringId::PortLogTitle, en, {"sim-2"})));
    const std::wstring text = WindowText(GetDlgItem(log, IDC_LOG));
    EXPECT_NE(text.find(L"[FAIL]"), std::wstring::npos) << Utf8FromWide(text);
    EXPECT_GT(text.find(W(StringId::UpgradeFailBanner, en).substr(0, 12)), text.rfind(L"[DONE]"))
        << Utf8FromWide(text);
    PostMessageW(log, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(log); }));

    EXPECT_EQ(window.Close(), 0);
}

// --record in the production view: the recording is written and noted for bug-report. A replay
// of it whose first report sent was changed ends there, told whole on the header's notice line
// (its lines under one another) in the window's language.
TEST(LineWindowTest, RecordsAndTellsAReplayThatDiffersOnItsNoticeLine) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / L"kestrun-line-record";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The note of the last recording goes to the test's own folder.
    SetEnvironmentVariableW(L"LOCALAPPDATA", dir.c_str());
    const std::filesystem::path recording = dir / L"line.krec";
    {
        Window window({L"--line", L"--start", L"--lang", L"en", L"--sim=mode=updater", L"--record",
                       recording.wstring(), kBlink});
        ASSERT_NE(window.Dialog(), nullptr) << "no window";
        ASSERT_TRUE(WaitFor(
            [&] { return Tile(window, 0) != nullptr && AllEnded(window, 1, Language::English); },
            120s));
        EXPECT_EQ(State(window, 0), W(StringId::PortPassed, Language::English));
        EXPECT_EQ(window.Close(), 0);
    }
    std::ifstream note(dir / L"kestrun" / L"last-recording", std::ios::binary);
    std::string noted;
    std::getline(note, noted);
    EXPECT_EQ(noted, Utf8FromWide(recording.wstring()));

    const std::filesystem::path replayed = dir / L"changed.krec";
    const std::wstring told = WithFirstReportChanged(recording, replayed, Language::Chinese);
    ASSERT_FALSE(told.empty());
    Window window(
        {L"--line", L"--start", L"--lang", L"zh", L"--sim=replay=" + replayed.wstring(), kBlink});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    HWND notice = window.Item(IDC_LINE_NOTICE);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(notice) != FALSE; }));
    EXPECT_EQ(WindowText(notice), told);
    // Room for its four lines of text, in its font.
    HDC dc = GetDC(notice);
    const HGDIOBJ font =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(notice, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, font);
    ReleaseDC(notice, dc);
    EXPECT_GE(Rect(notice).bottom - Rect(notice).top, 4 * metrics.tmHeight);
    EXPECT_GE(Rect(window.Item(IDC_LINE_TILES)).top, Rect(notice).bottom);
    EXPECT_EQ(window.Close(), 0);
}

// Without --start the operator starts and stops the line from the keyboard: Enter presses
// Start (the default button), then Stop; Tab reaches the tiles, the arrows, Home and End move
// between them, and Enter opens the log of the tile with the focus, Escape puts it away.
TEST(LineWindowTest, TheKeyboardStartsAndStopsTheLineAndMovesBetweenTheTiles) {
    constexpr Language en = Language::English;
    Window window(
        {L"--line", L"--lang", L"en", L"--sim=chips=3,mode=upgrade,restarts=fast", kBlink});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    ASSERT_TRUE(WaitFor([&] {
        return Tile(window, 2) != nullptr && WindowText(window.Item(IDC_LINE_HASH)) != L"";
    }));
    EXPECT_EQ(State(window, 0), W(StringId::PortIdle, en));
    EXPECT_EQ(window.Focus(), window.Item(IDC_LINE_START));
    window.Press(VK_RETURN);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowEnabled(window.Item(IDC_LINE_START)); }))
        << "Enter did not start the line";
    // The focus leaves the disabled Start for Stop, now the default button.
    ASSERT_TRUE(WaitFor([&] { return window.Focus() == window.Item(IDC_LINE_STOP); }));
    ASSERT_TRUE(WaitFor([&] { return AllEnded(window, 3, en); }, 120s));
    window.Press(VK_RETURN);
    ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(window.Item(IDC_LINE_START)) != FALSE; }))
        << "Enter did not stop the line";
    EXPECT_TRUE(IsWindowEnabled(window.Item(IDC_SELECT_FIRMWARE)));

    HWND area = window.Item(IDC_LINE_TILES);
    for (int i = 0; i < 4 && GetParent(window.Focus()) != area; ++i) {
        window.Press(VK_TAB);
        WaitFor([&] { return false; }, 200ms);
    }
    ASSERT_EQ(window.Focus(), Tile(window, 0)) << "Tab did not reach the tiles";
    for (const auto& [key, tile] : {std::pair{VK_RIGHT, 1}, std::pair{VK_END, 2},
                                    std::pair{VK_LEFT, 1}, std::pair{VK_HOME, 0}}) {
        window.Press(key);
        EXPECT_TRUE(WaitFor([&, tile = tile] { return window.Focus() == Tile(window, tile); }, 5s))
            << "key " << key;
    }
    window.Press(VK_END);
    ASSERT_TRUE(WaitFor([&] { return window.Focus() == Tile(window, 2); }));
    window.Press(VK_RETURN);
    HWND log = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (log = window.Find(window.Dialog())) != nullptr; }))
        << "Enter did not open the tile's log";
    EXPECT_EQ(WindowText(log), W(FilledText(StringId::PortLogTitle, en, {"sim-3"})));
    const std::wstring text = WindowText(GetDlgItem(log, IDC_LOG));
    EXPECT_EQ(Count(text, L"[DONE]"), 4u) << Utf8FromWide(text);
    EXPECT_NE(text.find(W(StringId::UpgradeSuccessful, en).substr(0, 20)), std::wstring::npos);
    window.Press(VK_ESCAPE);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(log); }));
    ASSERT_TRUE(WaitFor([&] { return window.Focus() == Tile(window, 2); }));
    // Escape on the window: it closes, the line being stopped.
    window.Press(VK_ESCAPE);
    EXPECT_EQ(window.WaitForExit(20s), 0);
}

// In Chinese, every text of the view is the table's; without firmware, Start is refused in a
// message box and the line stays stopped.
TEST(LineWindowTest, ChineseAndStartWithoutFirmware) {
    constexpr Language zh = Language::Chinese;
    Window window({L"--line", L"--lang", L"zh", L"--sim=chips=2,mode=upgrade"});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    EXPECT_EQ(WindowText(window.Dialog()), W(StringId::LineTitle, zh));
    for (const auto& [id, text] : {std::pair{IDC_LINE_START, StringId::LineStart},
                                   std::pair{IDC_LINE_STOP, StringId::LineStop},
                                   std::pair{IDC_SELECT_FIRMWARE, StringId::SelectFirmware}}) {
        EXPECT_EQ(WindowText(window.Item(id)), W(text, zh)) << id;
    }
    ASSERT_TRUE(WaitFor([&] { return Tile(window, 1) != nullptr; }));
    const std::vector<std::wstring> lines = TileLines(window, 1);
    EXPECT_EQ(lines[0], W(FilledText(StringId::PortTileName, zh, {"sim-2"})));
    EXPECT_EQ(lines[2], W(StringId::PortIdle, zh));
    EXPECT_EQ(lines[3], W("用时 :  00 : 00"));

    PostMessageW(window.Item(IDC_LINE_START), BM_CLICK, 0, 0);
    const std::wstring message = window.TakeMessage();
    EXPECT_NE(message.find(W(StringId::SelectFirmwareFirst, zh)), std::wstring::npos)
        << Utf8FromWide(message);
    EXPECT_TRUE(IsWindowEnabled(window.Item(IDC_LINE_START)));
    EXPECT_EQ(State(window, 0), W(StringId::PortIdle, zh));
    EXPECT_EQ(window.Close(), 0);
}

// Stopped twice while chips upgrade: the first stop lets the runs go on, the second offers to
// close the window once they have ended; taken, the window stays until then and its runs
// end whole (the report has every one, passed).
TEST(LineWindowTest, ASecondStopDuringRunsClosesTheWindowOnceTheyHaveEnded) {
    constexpr Language en = Language::English;
    const std::filesystem::path report = NewReport(L"second-stop");
    Window window(SlowLineArguments(report));
    ASSERT_TRUE(BothRunning(window)) << Utf8FromWide(State(window, 0));
    SendMessageW(window.Item(IDC_LINE_STOP), BM_CLICK, 0, 0);
    EXPECT_EQ(WindowText(window.Item(IDC_LINE_STATE)), W(StringId::LineStopping, en));
    SendMessageW(window.Item(IDC_LINE_STOP), BM_CLICK, 0, 0);
    HWND offer = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (offer = window.Find(window.Dialog())) != nullptr; }));
    EXPECT_EQ(WindowText(GetDlgItem(offer, IDC_NOTICE_TEXT)),
              W(FilledText(StringId::LineCloseOffer, en, {"sim-1, sim-2"})));
    EXPECT_EQ(WindowText(GetDlgItem(offer, IDYES)), W(StringId::LineCloseWhenDone, en));
    EXPECT_EQ(WindowText(GetDlgItem(offer, IDNO)), W(StringId::LineKeepOpen, en));
    EXPECT_EQ(State(window, 0).find(W(StringId::PortPassed, en)), std::wstring::npos)
        << "the runs ended before the offer";
    PostMessageW(offer, WM_COMMAND, IDYES, 0);
    EXPECT_EQ(window.WaitForExit(120s), 0);
    EXPECT_EQ(PassedRuns(report), 2) << "a run was cut";
}

// A log-off or shutdown during runs is held off; when the session ends all the same, the
// answer waits for the runs under way, which end whole (the report has both, passed), and
// the window closes.
TEST(LineWindowTest, TheEndOfTheSessionWaitsForTheRunsUnderWay) {
    const std::filesystem::path report = NewReport(L"session-end");
    Window window(SlowLineArguments(report));
    ASSERT_TRUE(BothRunning(window)) << Utf8FromWide(State(window, 0));
    DWORD_PTR answer = 1;
    ASSERT_TRUE(SendMessageTimeoutW(window.Dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                    SMTO_NORMAL, 5000, &answer));
    EXPECT_EQ(answer, 0u) << "the session's end was not held off";
    EXPECT_EQ(PassedRuns(report), 0);
    ASSERT_TRUE(SendMessageTimeoutW(window.Dialog(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                    SMTO_NORMAL, 120000, &answer));
    EXPECT_EQ(PassedRuns(report), 2) << "the answer came before the runs' end";
    EXPECT_EQ(window.WaitForExit(20s), 0);
}

// Moved to a monitor of another scale, the view lays itself and its tiles out anew.
TEST(LineWindowTest, AnotherScaleLaysTheTilesOutAnew) {
    Window window({L"--line", L"--lang", L"en", L"--sim=chips=2,mode=upgrade"});
    ASSERT_TRUE(WaitFor([&] { return Tile(window, 1) != nullptr; }));
    const RECT tile = Rect(Tile(window, 0));
    const RECT start = Rect(window.Item(IDC_LINE_START));
    SendMessageW(window.Dialog(), WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
    const RECT tile_after = Rect(Tile(window, 0));
    const RECT start_after = Rect(window.Item(IDC_LINE_START));
    EXPECT_NEAR(tile_after.bottom - tile_after.top, (tile.bottom - tile.top) * 3 / 2, 4);
    EXPECT_NEAR(start_after.bottom - start_after.top, (start.bottom - start.top) * 3 / 2, 2);
    EXPECT_NEAR(start_after.right - start_after.left, (start.right - start.left) * 3 / 2, 2);
    EXPECT_EQ(window.Close(), 0);
}

// A job names the line in the header and fixes its firmware: Select Firmware stays disabled,
// and its ports have their tiles from the start, in the job's order, before any chip is there.
TEST(LineWindowTest, AJobNamesTheLineAndFixesItsFirmware) {
    const std::filesystem::path job = std::filesystem::temp_directory_path() / L"line3.kjob";
    std::filesystem::remove(job);
    const std::filesystem::path cli = std::filesystem::absolute(KESTRUN_CLI_PATH);
    std::wstring command = L"\"" + cli.wstring() + L"\" job create \"" + kBlink + L"\" -o \"" +
                           job.wstring() + L"\" --ports sim-3,sim-1";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(cli.c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process));
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(std::filesystem::exists(job)) << "no job written";

    Window window({L"--line", L"--lang", L"en", L"--sim=chips=0", L"--job", job.wstring()});
    ASSERT_NE(window.Dialog(), nullptr) << "no window";
    ASSERT_TRUE(WaitFor([&] { return WindowText(window.Item(IDC_LINE_TITLE)) == L"Job line3"; }))
        << Utf8FromWide(WindowText(window.Item(IDC_LINE_TITLE)));
    EXPECT_FALSE(IsWindowEnabled(window.Item(IDC_SELECT_FIRMWARE)));
    EXPECT_TRUE(IsWindowEnabled(window.Item(IDC_LINE_START)));
    EXPECT_EQ(TileLines(window, 0)[0], L"Port sim-3");
    EXPECT_EQ(TileLines(window, 1)[0], L"Port sim-1");
    EXPECT_EQ(TileLines(window, 0)[1], L"") << "a chip line before any chip";
    EXPECT_EQ(Tile(window, 2), nullptr);
    EXPECT_EQ(window.Close(), 0);
}

}  // namespace
}  // namespace kestrun
