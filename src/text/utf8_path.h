// SPDX-License-Identifier: Apache-2.0
// File names in our strings are UTF-8 on every system. On Windows a std::filesystem::path made
// from a narrow string would read it in the ANSI code page, and path::string() would write
// that code page (or fail on characters it lacks), so paths cross between the two only here.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrun {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

// std::fopen for a UTF-8 file name.
inline std::FILE* OpenUtf8(const std::string& path, const char* mode) {
#ifdef _WIN32
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(PathFromUtf8(path).c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// An output file (a trace, a report) opened for writing, appended to or emptied first, in
// binary (lines end in "\n" on every system). A FIFO that nothing reads is refused at once
// ("a pipe that nothing reads") rather than waited for, which could be for ever and before any
// chip is touched. Nothing, with the reason in `reason`, on failure.
inline std::FILE* OpenOutputUtf8(const std::string& path, bool append, std::string& reason) {
    errno = 0;
#ifdef _WIN32
    std::FILE* out = OpenUtf8(path, append ? "ab" : "wb");
#else
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        reason = errno == ENXIO ? std::string("a pipe that nothing reads")
                                : std::generic_category().message(errno);
        return nullptr;
    }
    // Once open, a reader that is slow makes the writes wait, as for any output.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* out = ::fdopen(fd, append ? "ab" : "wb");
    if (out == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
#endif
    if (out == nullptr) {
        reason = std::generic_category().message(errno != 0 ? errno : EIO);
    }
    return out;
}

}  // namespace kestrun
