// SPDX-License-Identifier: Apache-2.0
#include "win/main_dialog.h"

#include <commctrl.h>
#include <commdlg.h>
#include <richedit.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "operator/elapsed_time.h"
#include "text/strings.h"
#include "text/wide_text.h"
#include "win/resource_ids.h"
#include "win/win_common.h"

namespace kestrun {

namespace {

// Calls handed to the window's thread: tasks posted from any thread, and one task that the
// calling thread waits for (its address in lParam).
constexpr UINT kPostedTasks = PostedTasks::kMessage;
constexpr UINT kInvokedTask = WM_APP + 2;

// The dynamic layout of template 102, control by control in the template's order: the
// control's id (-1 for labels, lines and the group box) and the percentages of the client
// area's growth by which it moves right, widens and grows taller.
struct LayoutRule {
    int id, move_x, size_x, size_y;
};
// Matched to the dialog's children by position, because the rows with id -1 cannot be told apart
// by id. Adding, removing or reordering a control in the template needs the same change here. A
// 100 follows the growth in full and a 0 ignores it: when the window gets 80 pixels wider, the
// Refresh button moves right by 80 and the device list widens by 80.
constexpr LayoutRule kLayout[] = {
    {IDC_FIRMWARE_PATH, 0, 100, 0},
    {IDC_SELECT_FIRMWARE, 100, 0, 0},
    {-1, 0, 100, 0},
    {-1, 0, 100, 0},
    {-1, 0, 0, 0},
    {IDC_DEVICE_LIST, 0, 100, 0},
    {IDC_REFRESH, 100, 0, 0},
    {IDC_START, 100, 0, 0},
    {IDC_AUTO_UPGRADE, 100, 0, 0},
    {-1, 0, 100, 0},
    {-1, 100, 0, 0},
    {-1, 100, 0, 0},
    {-1, 0, 0, 0},
    {IDC_CLEAR, 0, 0, 0},
    {IDC_PROGRESS, 0, 0, 0},
    {IDC_VIEW_NOTES, 0, 0, 0},
    {IDC_LOG, 0, 100, 100},
};

// The controls drawn on white (with the labels, lines and the group box, id -1).
constexpr int kWhiteControls[] = {
    IDC_SELECT_FIRMWARE, IDC_FIRMWARE_PATH, IDC_DEVICE_LIST, IDC_START,
    IDC_AUTO_UPGRADE,    IDC_CLEAR,         IDC_VIEW_NOTES,  IDC_LOG};

// Each timer has a fixed id of its own, so setting a timer again replaces the running one, and the
// WM_TIMER handler can map the id in wParam back to its OperatorTimer.
constexpr UINT TimerId(OperatorTimer timer) {
    switch (timer) {
        case OperatorTimer::Elapsed:
            return 100;  // the elapsed-time display's timer
        case OperatorTimer::Settle:
            return 101;
        case OperatorTimer::RunEnd:
            return 102;
    }
    return 0;
}

// The child's rectangle in its parent's client coordinates, which is what MoveWindow and
// DeferWindowPos expect. The two corners are mapped together as two points.
RECT ChildRect(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

}  // namespace

MainDialog::MainDialog(SharedState& state, UpdaterImage updater, Language language,
                       line::PortLocks* locks)
    : language_(language),
      resources_(nullptr, language),
      operator_(std::make_unique<Operator>(state, *this, std::move(updater), locks)) {}

MainDialog::~MainDialog() {
    operator_.reset();
    for (HICON icon : {app_icon_big_, app_icon_small_, linked_icon_, unlinked_icon_}) {
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
    if (white_brush_ != nullptr) {
        DeleteObject(white_brush_);
    }
    if (scaled_font_ != nullptr) {
        DeleteObject(scaled_font_);
    }
}

void MainDialog::Run(const std::optional<std::string>& firmware) {
    firmware_ = firmware;
    // The window's own message loop rather than a modal dialog's: the close notice beside it
    // takes its keys too, and F1 is the window's.
    RunDialog(resources_, IDD_MAIN);
    // The window closes during a run only once the run has ended; its worker may still be
    // returning.
    ServeUntilTheRunHasEnded();
    operator_->JoinWorker();
}

bool MainDialog::TakeKey(MSG& message) {
    const bool ours = message.hwnd == dialog_ || IsChild(dialog_, message.hwnd);
    if (message.message == WM_KEYDOWN && message.wParam == VK_F1 && ours) {
        ShowAbout();
        return true;
    }
    if (close_notice_ != nullptr && IsDialogMessageW(close_notice_, &message)) {
        return true;  // Enter and Escape put the notice away
    }
    return IsDialogMessageW(dialog_, &message) != FALSE;
}

void MainDialog::ServeUntilTheRunHasEnded() {
    ServeWhile([this] { return operator_->UpgradeRunning(); });
}

// ---- The dialog ----

INT_PTR MainDialog::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            InitDialog();
            return FALSE;  // InitDialog has given the focus to Select Firmware
        case WM_QUERYENDSESSION:
            SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, OnQueryEndSession());
            return TRUE;
        case WM_ENDSESSION:
            OnEndSession(wparam != FALSE);
            SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, 0);
            return TRUE;
        case WM_HELP:  // F1
            ShowAbout();
            return TRUE;
        case WM_CONTEXTMENU:
            ShowContextMenu(lparam);
            return TRUE;
        case WM_DPICHANGED:
            OnDpiChanged(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
            return TRUE;
        case WM_COMMAND:
            OnCommand(LOWORD(wparam), HIWORD(wparam));
            return TRUE;
        case WM_SYSCOMMAND:
            if ((wparam & 0xFFF0) == IDM_ABOUT) {
                ShowAbout();
                return TRUE;
            }
            return FALSE;
        case WM_SIZE:
            if (wparam != SIZE_MINIMIZED) {
                OnSize();
            }
            return FALSE;
        case WM_GETMINMAXINFO:
            if (initial_rect_valid_) {
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {initial_rect_.right - initial_rect_.left,
                                        initial_rect_.bottom - initial_rect_.top};
            }
            return FALSE;
        case WM_PAINT:
            if (IsIconic(dialog_)) {
                PAINTSTRUCT paint;
                HDC dc = BeginPaint(dialog_, &paint);
                SendMessageW(dialog_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
                RECT client;
                GetClientRect(dialog_, &client);
                DrawIcon(dc, (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2,
                         (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2, app_icon_big_);
                EndPaint(dialog_, &paint);
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(app_icon_big_);
        case WM_CTLCOLORDLG:
            return reinterpret_cast<INT_PTR>(white_brush_);
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORLISTBOX:
            return reinterpret_cast<INT_PTR>(
                ControlColour(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam)));
        case WM_DRAWITEM:
            if (wparam == IDC_STATUS_BAR) {
                DrawPane(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
                return TRUE;
            }
            return FALSE;
        case WM_TIMER:
            for (OperatorTimer timer :
                 {OperatorTimer::Elapsed, OperatorTimer::Settle, OperatorTimer::RunEnd}) {
                if (wparam == TimerId(timer) && timer_periods_.contains(timer)) {
                    operator_->OnTimer(timer);
                }
            }
            return TRUE;
        case kPostedTasks:
            RunPostedTasks();
            return TRUE;
        case kInvokedTask:
            (*reinterpret_cast<const std::function<void()>*>(lparam))();
            return TRUE;
        case WM_DESTROY:
            invoke_target_ = nullptr;
            posted_.Target(nullptr);
            return FALSE;
        default:
            return FALSE;
    }
}

void MainDialog::InitDialog() {
    // The controls that follow the window's size, in the template's order.
    std::size_t index = 0;
    for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr && index < std::size(kLayout);
         child = GetWindow(child, GW_HWNDNEXT), ++index) {
        const LayoutRule& rule = kLayout[index];
        if ((GetDlgCtrlID(child) & 0xFFFF) != (rule.id & 0xFFFF)) {
            break;  // not the template this table describes: the controls stay where they are
        }
        RECT rect = ChildRect(child);
        if (rule.id == IDC_DEVICE_LIST) {
            // Its template height includes the dropped-down list.
            RECT dropped{};
            SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            rect.bottom = rect.top + (dropped.bottom - dropped.top);
        }
        if (rule.move_x != 0 || rule.size_x != 0 || rule.size_y != 0) {
            placed_.push_back({child, rect, rule.move_x, rule.size_x, rule.size_y});
        }
    }

    // The system menu's About entry.
    if (HMENU menu = GetSystemMenu(dialog_, FALSE)) {
        const std::wstring about = resources_.String(101);
        if (!about.empty()) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUT, about.c_str());
        }
    }
    SetAppIcons(dialog_, resources_, app_icon_big_, app_icon_small_);
    SetWindowTextW(dialog_, resources_.String(121).c_str());

    white_brush_ = CreateSolidBrush(RGB(255, 255, 255));
    RECT button{};
    GetClientRect(Item(IDC_REFRESH), &button);
    const int side = std::max<int>(8, std::min(button.right, button.bottom) - 6);
    linked_icon_ = resources_.Icon(IDI_LINKED, side, side);
    unlinked_icon_ = resources_.Icon(IDI_UNLINKED, side, side);
    // An icon alone says nothing to a screen reader: the button's name.
    SetWindowTextW(Item(IDC_REFRESH), WideFromUtf8(Text(StringId::RefreshName, language_)).c_str());

    GetWindowRect(dialog_, &initial_rect_);
    initial_rect_valid_ = true;
    RECT client{};
    GetClientRect(dialog_, &client);
    initial_client_ = {client.right, client.bottom};

    // The status bar: panes 0 and 1 of 15% of the window's width each (or as wide as their
    // texts need), pane 2 the rest, under the progress bar.
    status_bar_ = CreateWindowExW(
        0, STATUSCLASSNAMEW, nullptr, WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP | CCS_BOTTOM, 0, 0, 0,
        0, dialog_, reinterpret_cast<HMENU>(IDC_STATUS_BAR), resources_.Module(), nullptr);
    SendMessageW(status_bar_, WM_SETFONT, SendMessageW(dialog_, WM_GETFONT, 0, 0), FALSE);
    pane_width_ = (initial_rect_.right - initial_rect_.left) * 15 / 100;
    if (HDC dc = GetDC(status_bar_)) {
        const HGDIOBJ old = SelectObject(
            dc, reinterpret_cast<HGDIOBJ>(SendMessageW(status_bar_, WM_GETFONT, 0, 0)));
        for (std::wstring text :
             {resources_.String(102), resources_.String(106), resources_.String(107),
              WideFromUtf8(FormatElapsedTime(Text(StringId::ElapsedTimeFormat, language_), 0))}) {
            SIZE size{};
            GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
            pane_width_ = std::max<int>(pane_width_, size.cx + 8);
        }
        SelectObject(dc, old);
        ReleaseDC(status_bar_, dc);
    }
    const int parts[] = {pane_width_, 2 * pane_width_, -1};
    SendMessageW(status_bar_, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(parts));
    SendMessageW(status_bar_, SB_SETTEXTW, 2,
                 reinterpret_cast<LPARAM>(resources_.String(104).c_str()));
    SetParent(Item(IDC_PROGRESS), status_bar_);
    SendMessageW(status_bar_, WM_SIZE, 0, 0);
    PlaceStatusBar();
    // A status bar taller than the room under the log pane shortens the log pane.
    for (Placed& p : placed_) {
        if (GetDlgCtrlID(p.window) == IDC_LOG) {
            RECT bar{};
            GetWindowRect(status_bar_, &bar);
            MapWindowPoints(HWND_DESKTOP, dialog_, reinterpret_cast<POINT*>(&bar), 2);
            if (p.initial.bottom > bar.top) {
                p.initial.bottom = bar.top;
                MoveWindow(p.window, p.initial.left, p.initial.top,
                           p.initial.right - p.initial.left, p.initial.bottom - p.initial.top,
                           TRUE);
            }
        }
    }
    // Progress bars live in the status bar's pane 2 now: a child of the status bar.
    HWND progress = FindWindowExW(status_bar_, nullptr, PROGRESS_CLASSW, nullptr);
    SendMessageW(progress, PBM_SETRANGE32, 0, 100);

    // Tooltips: the refresh button's, and status panes 0 and 1 (set by the operator layer).
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dialog_,
                               nullptr, resources_.Module(), nullptr);
    std::wstring refresh_tip = WideFromUtf8(Text(StringId::RefreshToolTip, language_));
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = dialog_;
    tool.uId = reinterpret_cast<UINT_PTR>(Item(IDC_REFRESH));
    tool.lpszText = refresh_tip.data();
    SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    for (UINT_PTR pane = 0; pane < 2; ++pane) {
        TTTOOLINFOW pane_tool{};
        pane_tool.cbSize = sizeof pane_tool;
        pane_tool.uFlags = TTF_SUBCLASS;
        pane_tool.hwnd = status_bar_;
        pane_tool.uId = pane;
        pane_tool.lpszText = pane_tips_[pane].data();
        SendMessageW(status_bar_, SB_GETRECT, pane, reinterpret_cast<LPARAM>(&pane_tool.rect));
        SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&pane_tool));
    }

    PrepareLog(Item(IDC_LOG), language_);

    invoke_target_ = dialog_;
    posted_.Target(dialog_);
    dpi_ = GetDpiForWindow(dialog_);
    // The first tab stop, made the default button, so that Enter presses it.
    FocusOn(Item(IDC_SELECT_FIRMWARE));
    operator_->OnStartUp(firmware_);

    // Centred on the work area of its monitor, as a dialog starts.
    CentreOnWorkArea(dialog_);
}

void MainDialog::OnCommand(int id, int code) {
    switch (id) {
        // Escape and the title bar's close button arrive as IDCANCEL, and Enter may arrive as
        // IDOK, so all of them go through the operator's consent.
        case IDOK:
        case IDCANCEL:
            RequestClose();
            return;
        case IDC_SELECT_FIRMWARE:
            if (code == BN_CLICKED) {
                SelectFirmware();
            }
            return;
        case IDC_DEVICE_LIST:
            if (code == CBN_SELCHANGE) {
                // The index counts the lines as SetDeviceLines inserted them; it is -1 when
                // nothing is selected.
                operator_->OnLineSelected(
                    static_cast<int>(SendMessageW(Item(IDC_DEVICE_LIST), CB_GETCURSEL, 0, 0)));
            }
            return;
        case IDC_REFRESH:
            if (code == BN_CLICKED) {
                operator_->OnRefresh();
            }
            return;
        case IDC_START:
            if (code == BN_CLICKED) {
                operator_->OnStart();
            }
            return;
        case IDC_AUTO_UPGRADE:
            if (code == BN_CLICKED) {
                operator_->OnAutoUpgradeClicked(IsDlgButtonChecked(dialog_, IDC_AUTO_UPGRADE) ==
                                                BST_CHECKED);
            }
            return;
        case IDC_CLEAR:
            if (code == BN_CLICKED) {
                operator_->OnClear();
            }
            return;
        case IDC_VIEW_NOTES:
            if (code == BN_CLICKED) {
                operator_->OnViewNotes();
            }
            return;
        default:
            return;
    }
}

void MainDialog::RequestClose() {
    if (operator_->OnCloseRequest()) {
        EndWindow();
    }
}

BOOL MainDialog::OnQueryEndSession() {
    // A log-off or shutdown in the middle of a run could leave the chip without working
    // firmware: it is held off, with the reason that SetRunActive gave Windows.
    return run_active_ ? FALSE : TRUE;
}

void MainDialog::OnEndSession(bool ending) {
    // The session ends all the same (the user chose to, or Windows did not ask): the run is
    // let finish for as long as Windows waits for this answer.
    if (ending && run_active_) {
        ServeUntilTheRunHasEnded();
    }
}

void MainDialog::SetRunActive(bool active) {
    run_active_ = active;
    if (active) {
        ShutdownBlockReasonCreate(
            dialog_, WideFromUtf8(Text(StringId::CloseWhileRunning, language_)).c_str());
    } else {
        ShutdownBlockReasonDestroy(dialog_);
    }
}

bool MainDialog::CloseRequested() const {
    // The close box's request, waiting behind the work under way.
    MSG message;
    return PeekMessageW(&message, dialog_, WM_CLOSE, WM_CLOSE, PM_NOREMOVE) != FALSE;
}

void MainDialog::ShowContextMenu(LPARAM where) {
    POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
    if (where == -1) {  // from the keyboard: at the window's top-left corner
        at = {0, 0};
        ClientToScreen(dialog_, &at);
    }
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    AppendMenuW(menu, MF_STRING, IDM_ABOUT, resources_.String(101).c_str());
    const BOOL chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x,
                                       at.y, 0, dialog_, nullptr);
    DestroyMenu(menu);
    if (chosen == IDM_ABOUT) {
        ShowAbout();
    }
}

void MainDialog::FocusOn(HWND control) {
    SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

void MainDialog::OnDpiChanged(UINT dpi, const RECT* suggested) {
    if (dpi == 0 || dpi == dpi_ || !initial_rect_valid_) {
        return;
    }
    const UINT before = dpi_;
    dpi_ = dpi;
    const auto scaled = [&](LONG value) { return static_cast<LONG>(MulDiv(value, dpi, before)); };
    const auto scale = [&](RECT& rect) {
        rect = {scaled(rect.left), scaled(rect.top), scaled(rect.right), scaled(rect.bottom)};
    };
    ScaleFont(dialog_, dpi, before, scaled_font_);
    // Every control at its place at the new scale; those that follow the window's size from
    // their scaled places at start.
    for (HWND child = GetWindow(dialog_, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (child == status_bar_) {
            continue;  // placed by PlaceStatusBar
        }
        RECT rect = ChildRect(child);
        scale(rect);
        MoveWindow(child, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                   FALSE);
    }
    for (Placed& p : placed_) {
        scale(p.initial);
    }
    initial_client_ = {scaled(initial_client_.cx), scaled(initial_client_.cy)};
    initial_rect_.right = initial_rect_.left + scaled(initial_rect_.right - initial_rect_.left);
    initial_rect_.bottom = initial_rect_.top + scaled(initial_rect_.bottom - initial_rect_.top);
    pane_width_ = scaled(pane_width_);
    const int parts[] = {pane_width_, 2 * pane_width_, -1};
    SendMessageW(status_bar_, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(parts));
    SendMessageW(status_bar_, WM_SIZE, 0, 0);
    // Where Windows suggests (the same spot on the new monitor); without a suggestion, the
    // window's size at the new scale where it is.
    RECT window{};
    if (suggested != nullptr) {
        window = *suggested;
    } else {
        GetWindowRect(dialog_, &window);
        window.right = window.left + scaled(window.right - window.left);
        window.bottom = window.top + scaled(window.bottom - window.top);
    }
    SetWindowPos(dialog_, nullptr, window.left, window.top, window.right - window.left,
                 window.bottom - window.top, SWP_NOZORDER | SWP_NOACTIVATE);
    OnSize();
}

void MainDialog::OnSize() {
    if (!initial_rect_valid_) {
        return;
    }
    RECT client{};
    GetClientRect(dialog_, &client);
    // Growth is measured against the size at start and not against the last size, so rounding does
    // not add up over many resizes and going back to the first size restores the first layout.
    const int grow_x = client.right - initial_client_.cx;
    const int grow_y = client.bottom - initial_client_.cy;
    HDWP moves = BeginDeferWindowPos(static_cast<int>(placed_.size()));
    for (const Placed& p : placed_) {
        const int x = p.initial.left + grow_x * p.move_x / 100;
        const int width = p.initial.right - p.initial.left + grow_x * p.size_x / 100;
        const int height = p.initial.bottom - p.initial.top + grow_y * p.size_y / 100;
        if (moves != nullptr) {
            // The call may return a different handle, or null on failure. After a null the
            // remaining moves and the final EndDeferWindowPos are skipped.
            moves = DeferWindowPos(moves, p.window, nullptr, x, p.initial.top, width, height,
                                   SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (moves != nullptr) {
        EndDeferWindowPos(moves);
    }
    PlaceStatusBar();
    InvalidateRect(dialog_, nullptr, TRUE);
}

void MainDialog::PlaceStatusBar() {
    if (status_bar_ == nullptr) {
        // WM_SIZE and InitDialog both lead here, and a size message can come before the bar
        // exists.
        return;
    }
    RECT client{};
    RECT bar{};
    GetClientRect(dialog_, &client);
    GetClientRect(status_bar_, &bar);
    // Keeps the bar's own height and pins it to the bottom edge over the full client width.
    MoveWindow(status_bar_, 0, client.bottom - bar.bottom, client.right, bar.bottom, TRUE);
    RECT pane{};
    // The rectangle is in the bar's client coordinates, which are also the progress bar's parent
    // coordinates.
    SendMessageW(status_bar_, SB_GETRECT, 2, reinterpret_cast<LPARAM>(&pane));
    if (HWND progress = FindWindowExW(status_bar_, nullptr, PROGRESS_CLASSW, nullptr)) {
        MoveWindow(progress, pane.left, pane.top, pane.right - pane.left, pane.bottom - pane.top,
                   TRUE);
        ShowWindow(progress, SW_SHOW);
    }
    // The tooltip is created after the first call, which therefore skips this step. A tool is
    // found by its window and id together, so both must be the same as when InitDialog added it.
    if (tooltip_ != nullptr) {
        for (UINT_PTR index = 0; index < 2; ++index) {
            TTTOOLINFOW tool{};
            tool.cbSize = sizeof tool;
            tool.hwnd = status_bar_;
            tool.uId = index;
            SendMessageW(status_bar_, SB_GETRECT, index, reinterpret_cast<LPARAM>(&tool.rect));
            SendMessageW(tooltip_, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
        }
    }
}

HBRUSH MainDialog::ControlColour(HDC dc, HWND control) {
    const int id = GetDlgCtrlID(control);
    // Labels, lines and the group box share the id -1, again compared by its low word. A null
    // brush makes Handle return 0, which leaves the control to the system's colours.
    const bool white = (id & 0xFFFF) == 0xFFFF ||
                       std::find(std::begin(kWhiteControls), std::end(kWhiteControls), id) !=
                           std::end(kWhiteControls);
    if (!white) {
        return nullptr;  // the system's colours
    }
    // The brush fills the control's surface, while the background behind the letters comes from
    // the DC, so both have to be white.
    SetBkColor(dc, RGB(255, 255, 255));
    return white_brush_;
}

void MainDialog::DrawPane(const DRAWITEMSTRUCT& item) {
    // Draws from the text and colour that SetStatusPane stored. Pane 2 is not owner-drawn, and the
    // bounds check turns away an index without an entry.
    const auto pane = static_cast<std::size_t>(item.itemID);
    if (pane >= pane_texts_.size()) {
        return;
    }
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, pane_colours_[pane]);
    const std::wstring& text = pane_texts_[pane];
    TextOutW(item.hDC, item.rcItem.left + 1, item.rcItem.top, text.c_str(),
             static_cast<int>(text.size()));
}

// ---- About box and firmware dialog ----

INT_PTR CALLBACK MainDialog::AboutProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            CentreOver(dialog, GetWindow(dialog, GW_OWNER));
            return TRUE;
        case WM_SHOWWINDOW: {
            // The name line: the program's name and version, every time it is shown.
            const auto* self =
                reinterpret_cast<const MainDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
            if (self != nullptr) {
                SetDlgItemTextW(dialog, IDC_ABOUT_NAME, self->resources_.String(121).c_str());
            }
            return FALSE;
        }
        case WM_COMMAND:
            if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wparam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

void MainDialog::ShowAbout() {
    DialogBoxIndirectParamW(resources_.Module(), resources_.Dialog(IDD_ABOUT), dialog_, AboutProc,
                            reinterpret_cast<LPARAM>(this));
}

void MainDialog::SelectFirmware() {
    if (!operator_->OnSelectFirmware()) {
        return;  // a job fixes the firmware
    }
    if (const auto file =
            ChooseFile(dialog_, resources_.String(105), L"Firmware (*.bin)\0*.bin\0")) {
        operator_->OnFirmwareChosen(*file);
    }
}

// ---- OperatorView ----

void MainDialog::Post(std::function<void()> task) {
    posted_.Post(std::move(task));
}

void MainDialog::RunPostedTasks() {
    posted_.Run();
}

void MainDialog::Invoke(const std::function<void()>& task) {
    if (invoke_target_.load() != nullptr) {
        SendMessageW(invoke_target_.load(), kInvokedTask, 0, reinterpret_cast<LPARAM>(&task));
    }
}

void MainDialog::SetDeviceLines(const std::vector<DeviceLine>& lines) {
    HWND list = Item(IDC_DEVICE_LIST);
    // This also drops the selection, which stays empty until SelectLine sets one.
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    // In the operator layer's order: inserting does not sort.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SendMessageW(list, CB_INSERTSTRING, i,
                     reinterpret_cast<LPARAM>(WideFromUtf8(lines[i].text).c_str()));
    }
}

void MainDialog::SelectLine(int line) {
    // Setting the selection from code sends no CBN_SELCHANGE, so this does not come back as
    // OnLineSelected. A line of -1 clears the selection.
    SendMessageW(Item(IDC_DEVICE_LIST), CB_SETCURSEL, static_cast<WPARAM>(line), 0);
}

void MainDialog::SetRefreshIcon(RefreshIcon icon) {
    // The button does not take over the icon; both icons remain this object's and are destroyed in
    // its destructor.
    SendMessageW(
        Item(IDC_REFRESH), BM_SETIMAGE, IMAGE_ICON,
        reinterpret_cast<LPARAM>(icon == RefreshIcon::Linked ? linked_icon_ : unlinked_icon_));
}

void MainDialog::SetStatusPane(int pane, const std::string& text, Rgb colour) {
    if (pane < 0 || pane > 1) {
        return;
    }
    const auto index = static_cast<std::size_t>(pane);
    // Stored before the bar is told, because the bar keeps just the pointer for an owner-drawn
    // pane and DrawPane reads these members when it paints.
    pane_texts_[index] = WideFromUtf8(text);
    pane_colours_[index] = Colour(colour);
    // Owner-drawn without borders. The item data is the pane's text, so that a program that
    // reads the bar (the window test) finds it.
    SendMessageW(status_bar_, SB_SETTEXTW,
                 static_cast<WPARAM>(pane) | SBT_OWNERDRAW | SBT_NOBORDERS,
                 reinterpret_cast<LPARAM>(pane_texts_[index].c_str()));
}

void MainDialog::SetStatusPaneTip(int pane, const std::string& text) {
    if (pane < 0 || pane > 1 || tooltip_ == nullptr) {
        return;
    }
    const auto index = static_cast<std::size_t>(pane);
    // Kept in the member even though the tooltip is sent the text at once; a call made before the
    // tooltip exists returns above and leaves the member as it was.
    pane_tips_[index] = WideFromUtf8(text);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = status_bar_;
    tool.uId = index;
    tool.lpszText = pane_tips_[index].data();
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void MainDialog::EnableControl(Control control, bool enable) {
    HWND window = Item(static_cast<int>(control));
    if (!enable && window != nullptr && GetFocus() == window) {
        // A disabled control with the focus would leave the keyboard dead: the log takes it (it
        // is never disabled) until the control is enabled again.
        refocus_ = window;
        FocusOn(Item(IDC_LOG));
    }
    EnableWindow(window, enable ? TRUE : FALSE);
    if (enable && window != nullptr && window == refocus_) {
        refocus_ = nullptr;
        FocusOn(window);
    }
}

void MainDialog::SetPathField(const std::string& text) {
    SetWindowTextW(Item(IDC_FIRMWARE_PATH), WideFromUtf8(text).c_str());
}

void MainDialog::ClearLog() {
    SetWindowTextW(Item(IDC_LOG), L"");
}

void MainDialog::AppendLog(const std::string& text, Rgb colour, bool scroll) {
    AppendColoured(Item(IDC_LOG), text, colour, scroll);
}

bool MainDialog::LogHasFocus() const {
    return GetFocus() == Item(IDC_LOG);
}

void MainDialog::SetProgress(int position) {
    if (HWND progress = FindWindowExW(status_bar_, nullptr, PROGRESS_CLASSW, nullptr)) {
        SendMessageW(progress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
}

void MainDialog::Beep() {
    MessageBeep(MB_OK);
}

void MainDialog::ShowMessage(const std::string& text) {
    MessageOver(dialog_, text);
}

void MainDialog::ShowCloseNotice(const std::string& text) {
    if (close_notice_ == nullptr) {
        close_notice_ = CreateDialogIndirectParamW(
            resources_.Module(), resources_.Dialog(IDD_CLOSE_NOTICE), dialog_,
            [](HWND notice, UINT message, WPARAM wparam, LPARAM) -> INT_PTR {
                if (message == WM_COMMAND &&
                    (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
                    ShowWindow(notice, SW_HIDE);
                    return TRUE;
                }
                return message == WM_INITDIALOG ? TRUE : FALSE;
            },
            0);
        if (close_notice_ == nullptr) {
            return;
        }
    }
    // At every close attempt, also when the operator has put it away.
    SetDlgItemTextW(close_notice_, IDC_NOTICE_TEXT, WideFromUtf8(text).c_str());
    CentreOver(close_notice_, dialog_);
    ShowWindow(close_notice_, SW_SHOW);
    SetActiveWindow(close_notice_);
    SetFocus(GetDlgItem(close_notice_, IDOK));
}

void MainDialog::HideCloseNotice() {
    if (close_notice_ != nullptr) {
        DestroyWindow(close_notice_);
        close_notice_ = nullptr;
    }
}

void MainDialog::StartTimer(OperatorTimer timer, std::chrono::milliseconds period) {
    const auto ms = static_cast<UINT>(period.count());
    const auto running = timer_periods_.find(timer);
    // Setting a running timer again would restart its period, and calls that come more often than
    // the period would keep it from ever firing.
    if (running != timer_periods_.end() && running->second == ms) {
        return;  // goes on as it is
    }
    // A different period replaces the old one under the same id. The entry is also what lets the
    // WM_TIMER handler pass the tick on.
    timer_periods_[timer] = ms;
    SetTimer(dialog_, TimerId(timer), ms, nullptr);
}

void MainDialog::StopTimer(OperatorTimer timer) {
    // Erasing the entry tells whether the timer was running, so stopping a stopped timer does
    // nothing, and a tick already queued is ignored from here on.
    if (timer_periods_.erase(timer) != 0) {
        KillTimer(dialog_, TimerId(timer));
    }
}

void MainDialog::Close() {
    EndWindow();
}

}  // namespace kestrun
