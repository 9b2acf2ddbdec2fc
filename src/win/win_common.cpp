// SPDX-License-Identifier: Apache-2.0
#include "win/win_common.h"

#include <commdlg.h>
#include <richedit.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "text/wide_text.h"
#include "win/resource_ids.h"

namespace kestrun {

void PostedTasks::Target(HWND window) {
    const std::lock_guard lock(mutex_);
    target_ = window;
    if (window == nullptr) {
        tasks_.clear();
    }
}

void PostedTasks::Post(std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    if (target_ == nullptr) {
        return;  // the window is gone
    }
    tasks_.push_back(std::move(task));
    PostMessageW(target_, kMessage, 0, 0);
}

void PostedTasks::Run() {
    for (;;) {
        std::function<void()> task;
        {
            const std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void CentreOver(HWND window, HWND owner) {
    RECT over{};
    RECT own{};
    if (owner == nullptr || !GetWindowRect(owner, &over) || !GetWindowRect(window, &own)) {
        return;
    }
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    int x = over.left + (over.right - over.left - width) / 2;
    int y = over.top + (over.bottom - over.top - height) / 2;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& work = monitor.rcWork;
        x = std::clamp<int>(x, work.left, std::max<int>(work.left, work.right - width));
        y = std::clamp<int>(y, work.top, std::max<int>(work.top, work.bottom - height));
    }
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

CentredDialog::CentredDialog(HWND owner) {
    owner_ = owner;
    hook_ = SetWindowsHookExW(WH_CBT, OnCbt, nullptr, GetCurrentThreadId());
}

CentredDialog::~CentredDialog() {
    if (hook_ != nullptr) {
        UnhookWindowsHookEx(hook_);
        hook_ = nullptr;
    }
}

LRESULT CALLBACK CentredDialog::OnCbt(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_ACTIVATE && owner_ != nullptr) {
        const auto window = reinterpret_cast<HWND>(wparam);
        if (GetWindow(window, GW_OWNER) == owner_) {
            CentreOver(window, owner_);
            owner_ = nullptr;  // once
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

void AppendColoured(HWND log, const std::string& text, Rgb colour, bool scroll) {
    // The format at the end: face, size and weight stay, only the colour changes.
    CHARFORMATW format{};
    format.cbSize = sizeof format;
    SendMessageW(log, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    format.dwEffects &= ~static_cast<DWORD>(CFE_AUTOCOLOR);
    format.dwMask |= CFM_BOLD | CFM_FACE | CFM_COLOR | CFM_SIZE;
    format.crTextColor = Colour(colour);
    const LPARAM end = -1;
    SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(GetWindowTextLengthW(log)), end);
    SendMessageW(log, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(WideFromUtf8(text).c_str()));
    if (scroll) {
        // The last line at the bottom of the pane (a line count past the end, such as
        // EM_LINESCROLL by INT_MAX, is not taken everywhere).
        SendMessageW(log, WM_VSCROLL, SB_BOTTOM, 0);
    }
}

void PrepareLog(HWND log, Language language) {
    SendMessageW(log, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
    if (language == Language::Chinese) {
        CHARFORMATW format{};
        format.cbSize = sizeof format;
        format.dwMask = CFM_FACE;
        std::wstring_view(L"Microsoft YaHei UI").copy(format.szFaceName, LF_FACESIZE - 1);
        SendMessageW(log, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format));
    }
}

void ScaleFont(HWND dialog, UINT dpi, UINT before, HFONT& font) {
    // From the font at the scale before (the dialog's own the first time).
    const HFONT before_font =
        font != nullptr ? font : reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    LOGFONTW face{};
    if (GetObjectW(before_font, sizeof face, &face) == 0) {
        return;
    }
    face.lfHeight = MulDiv(face.lfHeight, static_cast<int>(dpi), static_cast<int>(before));
    HFONT scaled = CreateFontIndirectW(&face);
    if (scaled == nullptr) {
        return;
    }
    SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(scaled), FALSE);
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(scaled), FALSE);
    }
    if (font != nullptr) {
        DeleteObject(font);
    }
    font = scaled;
}

void SetAppIcons(HWND window, const WinResources& resources, HICON& big, HICON& small) {
    big = resources.Icon(IDI_APP, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    small = resources.Icon(IDI_APP, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

void CentreOnWorkArea(HWND window) {
    RECT frame{};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetWindowRect(window, &frame) &&
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        const RECT& work = monitor.rcWork;
        SetWindowPos(window, nullptr,
                     work.left + (work.right - work.left - (frame.right - frame.left)) / 2,
                     work.top + (work.bottom - work.top - (frame.bottom - frame.top)) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

std::optional<std::string> ChooseFile(HWND owner, const std::wstring& title,
                                      const wchar_t* filter) {
    std::wstring file(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = filter;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrTitle = title.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;
    const CentredDialog centred(owner);
    if (!GetOpenFileNameW(&dialog)) {
        return std::nullopt;
    }
    file.resize(wcslen(file.c_str()));
    return Utf8FromWide(file);
}

void DialogWindow::RunDialog(const WinResources& resources, int id) {
    if (CreateDialogIndirectParamW(resources.Module(), resources.Dialog(id), nullptr, DialogProc,
                                   reinterpret_cast<LPARAM>(this)) == nullptr) {
        return;
    }
    MSG message;
    while (!ended_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!TakeKey(message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    DestroyWindow(dialog_);
}

void DialogWindow::EndWindow() {
    ended_ = true;
    PostMessageW(dialog_, WM_NULL, 0, 0);  // the loop may wait for a message
}

INT_PTR CALLBACK DialogWindow::DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<DialogWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<DialogWindow*>(lparam);
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        self->dialog_ = dialog;
    }
    return self != nullptr ? self->Handle(message, wparam, lparam) : FALSE;
}

void ServeWhile(const std::function<bool()>& busy) {
    while (busy()) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

void MessageOver(HWND owner, const std::string& text) {
    const CentredDialog centred(owner);
    MessageBoxW(owner, WideFromUtf8(text).c_str(), L"Kestrun", MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace kestrun
