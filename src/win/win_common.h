// SPDX-License-Identifier: Apache-2.0
// What the windows of kestrun.exe (the single-chip window, the production view) share: the
// dialog and its message loop, tasks handed to the window's thread, dialogs centred over their
// owner, coloured lines appended to a rich edit control, the icons, the file dialog.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "text/strings.h"
#include "upgrade/upgrade_view.h"
#include "win/win_resources.h"

namespace kestrun {

inline COLORREF Colour(Rgb rgb) {
    return RGB(rgb.r, rgb.g, rgb.b);
}

// Tasks posted from any thread to a window, run on its thread in order. The window calls Run
// when it receives kMessage.
class PostedTasks {
  public:
    static constexpr UINT kMessage = WM_APP + 1;

    // From now on the tasks go to `window`; nullptr: the window is gone, tasks waiting and
    // posted later are dropped.
    void Target(HWND window);
    void Post(std::function<void()> task);
    // Runs the waiting tasks one at a time: a task that waits in a message box lets the next
    // ones run meanwhile, in order.
    void Run();

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    HWND target_ = nullptr;
};

// A window of kestrun.exe: a modeless dialog from a template of the program's resources, with a
// message loop of its own rather than a modal dialog's, so that the window's own keys come
// first (TakeKey). The dialog's messages go to Handle from WM_INITDIALOG on.
class DialogWindow {
  public:
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

  protected:
    DialogWindow() = default;
    ~DialogWindow() = default;

    // Creates the dialog of template `id` of `resources` and serves the thread's messages
    // until EndWindow; the dialog is destroyed then. Returns at once when it cannot be made.
    void RunDialog(const WinResources& resources, int id);
    // Ends the loop of RunDialog: the window goes.
    void EndWindow();
    // A message of the dialog, as a dialog procedure takes it.
    virtual INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam) = 0;
    // A message the loop takes before it is dispatched; true when it was handled.
    virtual bool TakeKey(MSG& message) = 0;

    HWND dialog_ = nullptr;
    bool ended_ = false;  // EndWindow has been called

  private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
};

// Places `window` centred over `owner`, inside the work area of the owner's monitor.
void CentreOver(HWND window, HWND owner);

// While it lives, the next dialog that the thread activates with `owner` as its owner (a
// message box, the file dialog) is centred over the owner, whose top-left corner the system
// would choose.
class CentredDialog {
  public:
    explicit CentredDialog(HWND owner);
    ~CentredDialog();
    CentredDialog(const CentredDialog&) = delete;
    CentredDialog& operator=(const CentredDialog&) = delete;

  private:
    static LRESULT CALLBACK OnCbt(int code, WPARAM wparam, LPARAM lparam);
    static inline thread_local HWND owner_ = nullptr;
    static inline thread_local HHOOK hook_ = nullptr;
};

// `text` (UTF-8) appended to the rich edit `log` in `colour`: face, size and weight stay as at
// the end; with `scroll` the last line is brought into sight.
void AppendColoured(HWND log, const std::string& text, Rgb colour, bool scroll);

// The rich edit `log` of a run's log: no limit of its own; in Chinese a face that has the
// characters.
void PrepareLog(HWND log, Language language);

// The font of `dialog` at the scale `dpi` (from `before`), for the dialog and each of its
// controls; `font` is the font made for it the last time (nullptr: none), replaced.
void ScaleFont(HWND dialog, UINT dpi, UINT before, HFONT& font);

// The program's icon at both sizes on `window`; `big` and `small` receive them (to destroy).
void SetAppIcons(HWND window, const WinResources& resources, HICON& big, HICON& small);

// Places `window` centred on the work area of its monitor, as a dialog starts.
void CentreOnWorkArea(HWND window);

// The firmware file dialog over `owner`, with `title` and the file types of `filter` (pairs of
// zero-terminated name and pattern): the chosen file (UTF-8), or nothing.
std::optional<std::string> ChooseFile(HWND owner, const std::wstring& title, const wchar_t* filter);

// Serves the thread's messages, as a message loop does, for as long as `busy` holds.
void ServeWhile(const std::function<bool()>& busy);

// A modal message box over `owner` with the program's name as its caption.
void MessageOver(HWND owner, const std::string& text);

}  // namespace kestrun
