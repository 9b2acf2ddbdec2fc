// SPDX-License-Identifier: Apache-2.0
// Drives kestrun.exe from another Windows program: starts it, finds its dialogs, and reads its
// controls through window messages (the window test and the screenshots).
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/strings.h"
#include "text/wide_text.h"
#include "win/resource_ids.h"

namespace kestrun {

inline std::wstring W(std::string_view text) {
    return WideFromUtf8(text);
}

inline std::wstring W(StringId id, Language language) {
    return WideFromUtf8(Text(id, language));
}

// Waits up to `limit` until `done` holds.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::wstring WindowText(HWND window) {
    const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto copied =
        SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(copied));
    return text;
}

inline std::wstring ClassName(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

inline std::size_t Count(const std::wstring& text, std::wstring_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

inline RECT Rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// A copy `to` of the recording `from` whose first report sent has its last digit changed, and
// what a window in `language` tells of its replay, which ends there; empty when the recording
// sends no report.
inline std::wstring WithFirstReportChanged(const std::filesystem::path& from,
                                           const std::filesystem::path& to, Language language) {
    std::ifstream in(from, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("set ");
    });
    if (first == lines.end()) {
        return {};
    }
    // "set PATH BYTES ok ...": the path and the bytes.
    std::istringstream words(*first);
    std::string path;
    std::string sent;
    words >> sent >> path >> sent;
    std::string changed = sent;
    changed.back() = changed.back() == '0' ? '1' : '0';
    first->replace(first->find(sent), sent.size(), changed);
    std::ofstream out(to, std::ios::binary);
    for (const std::string& line : lines) {
        out << line << "\n";
    }
    return W(FilledText(StringId::ReplayDiffers, language,
                        {std::to_string(first - lines.begin() + 1), path,
                         FilledText(StringId::ReplaySet, language, {sent}),
                         FilledText(StringId::ReplaySet, language, {changed})}));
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

    // A visible dialog of the program other than `except`: the main window (the one without an
    // owner) when null, one of its dialogs otherwise.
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
                const bool main = GetWindow(window, GW_OWNER) == nullptr;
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

    // Waits for a message box of the program and puts it away (OK): the texts of its
    // children, empty when none came or it stayed.
    std::wstring TakeMessage() const {
        HWND box = nullptr;
        if (!WaitFor([&] { return (box = Find(dialog_)) != nullptr; })) {
            return {};
        }
        const std::wstring texts = ChildTexts(box);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return WaitFor([&] { return !IsWindow(box); }) ? texts : std::wstring();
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

    // The control of the window's process with the keyboard focus (null: none).
    HWND Focus() const {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(GetWindowThreadProcessId(dialog_, nullptr), &info) ? info.hwndFocus
                                                                                   : nullptr;
    }
    // A key pressed and let go on the control with the focus, as the keyboard would send it.
    void Press(UINT key) const {
        HWND target = Focus();
        PostMessageW(target, WM_KEYDOWN, key, 1);
        PostMessageW(target, WM_KEYUP, key, 0xC0000001);
    }

    // Tile `index` of the production view (null: there is none).
    HWND Tile(int index) const { return GetDlgItem(Item(IDC_LINE_TILES), IDC_LINE_TILE + index); }
    // The lines a tile names itself with: port, chip, state, elapsed time, counters ("" for
    // each when there is no tile).
    std::vector<std::wstring> TileLines(int index) const {
        std::vector<std::wstring> lines;
        const std::wstring text = WindowText(Tile(index));
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find(L'\n', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        lines.resize(5);
        return lines;
    }

    // The device list has been filled by a survey that found every chip answering.
    bool ChipReady() const {
        return SendMessageW(Item(IDC_DEVICE_LIST), CB_GETCOUNT, 0, 0) == 1 &&
               SendMessageW(Item(IDC_DEVICE_LIST), CB_GETCURSEL, 0, 0) == 0;
    }

    // Asks the window to close (the close box) and returns its exit status (-1: still open).
    int Close() {
        PostMessageW(dialog_, WM_CLOSE, 0, 0);
        return WaitForExit(std::chrono::seconds(20));
    }

    // Waits up to `limit` for the program to end; its exit status (-1: still running).
    int WaitForExit(std::chrono::milliseconds limit) {
        DWORD code = static_cast<DWORD>(-1);
        if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_, &code)) {
            return -1;
        }
        CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
    }

    // Writes what the screen shows of the window (its frame included) to `path` as a 24-bit
    // BMP file. False when it cannot.
    bool Capture(const std::filesystem::path& path) const {
        // Everything painted first.
        RedrawWindow(dialog_, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const RECT rect = Rect(dialog_);
        const int width = rect.right - rect.left;
        const int height = rect.bottom - rect.top;
        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        const HGDIOBJ old = SelectObject(memory, bitmap);
        const bool copied =
            BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
        GdiFlush();
        const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
        const DWORD size = stride * static_cast<DWORD>(height);
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;  // "BM"
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + size;
        bool written = false;
        if (copied && bits != nullptr) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(&file), sizeof file);
            out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
            out.write(static_cast<const char*>(bits), size);
            written = static_cast<bool>(out);
        }
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        return written;
    }

  private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    HWND dialog_ = nullptr;
};

}  // namespace kestrun
