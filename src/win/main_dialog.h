// SPDX-License-Identifier: Apache-2.0
// The Windows window: the main dialog of template 102 as a view of the operator layer. It
// creates and places the controls, forwards the operator's clicks, the timers and the close
// requests to Operator, and shows what Operator tells it; it decides nothing itself.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operator/operator.h"
#include "operator/operator_view.h"
#include "win/win_common.h"
#include "win/win_resources.h"

namespace kestrun {

class MainDialog final : public OperatorView, private DialogWindow {
  public:
    // `state` (with its bus and clock) must outlive the dialog, and so must `locks` when given
    // (the session's port locks, see Operator).
    MainDialog(SharedState& state, UpdaterImage updater, Language language,
               line::PortLocks* locks = nullptr);
    ~MainDialog() override;
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    // Runs the window modally until it is closed; `firmware` (UTF-8) is loaded at start as if
    // chosen. Returns once the window is gone and no run goes on any more.
    void Run(const std::optional<std::string>& firmware);
    // The behaviour behind the window.
    Operator& Op() { return *operator_; }

    // OperatorView.
    void Post(std::function<void()> task) override;
    void Invoke(const std::function<void()>& task) override;
    void SetDeviceLines(const std::vector<DeviceLine>& lines) override;
    void SelectLine(int line) override;
    void SetRefreshIcon(RefreshIcon icon) override;
    void SetStatusPane(int pane, const std::string& text, Rgb colour) override;
    void SetStatusPaneTip(int pane, const std::string& text) override;
    void EnableControl(Control control, bool enable) override;
    void SetPathField(const std::string& text) override;
    void ClearLog() override;
    void AppendLog(const std::string& text, Rgb colour, bool scroll) override;
    bool LogHasFocus() const override;
    void SetProgress(int position) override;
    void Beep() override;
    void ShowMessage(const std::string& text) override;
    void ShowCloseNotice(const std::string& text) override;
    void HideCloseNotice() override;
    void StartTimer(OperatorTimer timer, std::chrono::milliseconds period) override;
    void StopTimer(OperatorTimer timer) override;
    void Close() override;
    void SetRunActive(bool active) override;
    bool CloseRequested() const override;

  private:
    // A control that follows the window's size: where it was at start (client pixels) and
    // the percentages of the growth by which it moves right, widens and grows taller.
    struct Placed {
        HWND window;
        RECT initial;
        int move_x, size_x, size_y;
    };

    static INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
    INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam) override;
    void InitDialog();
    void OnCommand(int id, int code);
    void OnSize();
    void PlaceStatusBar();
    void DrawPane(const DRAWITEMSTRUCT& item);
    // The brush and background of a control: white, or the system's (nullptr).
    HBRUSH ControlColour(HDC dc, HWND control);
    void ShowAbout();
    void SelectFirmware();
    void RequestClose();
    // The end of the user's session: asked first (may it end?), then told (it ends now).
    BOOL OnQueryEndSession();
    void OnEndSession(bool ending);
    // The window's keys that the message loop takes before they are dispatched: F1, and the
    // dialogs' own (Tab, Enter, Escape...) of the window and of the close notice.
    bool TakeKey(MSG& message) override;
    // Serves the window's messages until no run goes on.
    void ServeUntilTheRunHasEnded();
    void ShowContextMenu(LPARAM where);
    // Another scale (the window moved to a monitor of another DPI): fonts and places anew.
    void OnDpiChanged(UINT dpi, const RECT* suggested);
    // The keyboard focus to `control` as the dialog's own keys move it (the default button
    // follows).
    void FocusOn(HWND control);
    void RunPostedTasks();
    HWND Item(int id) const { return GetDlgItem(dialog_, id); }

    const Language language_;
    const WinResources resources_;
    std::unique_ptr<Operator> operator_;
    std::optional<std::string> firmware_;

    HWND status_bar_ = nullptr;
    HWND tooltip_ = nullptr;
    HWND close_notice_ = nullptr;
    HICON app_icon_big_ = nullptr;
    HICON app_icon_small_ = nullptr;
    HICON linked_icon_ = nullptr;
    HICON unlinked_icon_ = nullptr;
    HBRUSH white_brush_ = nullptr;
    // The dialog's font at another scale than the template's (after WM_DPICHANGED).
    HFONT scaled_font_ = nullptr;
    bool initial_rect_valid_ = false;
    RECT initial_rect_{};    // the window at start, screen coordinates (its size is the minimum)
    SIZE initial_client_{};  // the client area at start
    std::vector<Placed> placed_;
    int pane_width_ = 0;

    // The status panes' texts and colours for owner drawing (panes 0 and 1).
    std::array<std::wstring, 3> pane_texts_;
    std::array<COLORREF, 3> pane_colours_{};
    std::array<std::wstring, 3> pane_tips_;
    std::map<OperatorTimer, UINT> timer_periods_;

    // From a run's start to its end (the session's end waits for it meanwhile).
    bool run_active_ = false;
    // The control that had the focus when a run disabled it: it gets it back afterwards.
    HWND refocus_ = nullptr;
    // The window's scale, in dots per inch (96: 100 %).
    UINT dpi_ = 96;

    // Tasks posted from any thread, and the window that runs invoked ones (null once it is
    // gone).
    PostedTasks posted_;
    std::atomic<HWND> invoke_target_{nullptr};
};

}  // namespace kestrun
