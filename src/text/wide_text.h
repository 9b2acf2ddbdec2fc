// SPDX-License-Identifier: Apache-2.0
// UTF-8 and UTF-16 for the Windows calls that take wide strings (the "W" functions).
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace kestrun {

// Converts text between UTF-8 and UTF-16 with pairs of system calls, the first asking for the
// length and the second filling a string of that size. SystemMessage uses the same conversion to
// return Windows error texts as UTF-8.
inline std::wstring WideFromUtf8(std::string_view text) {
    // The system call reports an error for a length of 0, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    // Because the input length is passed explicitly, the count includes no terminator and the view
    // need not be null-terminated.
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

inline std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// The system's text for a Win32 error code, in UTF-8 without its trailing line end.
inline std::string SystemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a new buffer's address through the pointer argument,
    // hence the cast. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
    // arguments are supplied.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = Utf8FromWide(std::wstring_view(buffer, length));
    }
    // The text has already been copied, so the system's buffer can be released.
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    // Checked after trimming, so it covers both a code with no message and a message that trimmed
    // away to nothing.
    if (text.empty()) {
        text = "system error " + std::to_string(code);
    }
    return text;
}

}  // namespace kestrun

#endif  // _WIN32
