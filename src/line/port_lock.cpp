// SPDX-License-Identifier: Apache-2.0
#include "line/port_lock.h"

#ifdef _WIN32
#include <windows.h>

#include "text/wide_text.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstdlib>
#include <system_error>

namespace kestrun::line {

std::string PortLock::LockName(const std::string& port, bool simulated) {
    std::string name = simulated ? "sim-port-" : "usb-port-";
    for (const char c : port) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
        name += plain ? c : '_';
    }
    return name + ".lock";
}

#ifdef _WIN32

std::filesystem::path PortLock::LockDirectory() {
    return {};
}

PortLock::Result PortLock::TryAcquire(const std::string& port, bool simulated) {
    if (handle_ != nullptr) {
        return Result::Acquired;
    }
    const std::wstring name = WideFromUtf8("Local\\kestrun-" + LockName(port, simulated));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        error_ = "cannot make the lock of port " + port + " (error " +
                 std::to_string(GetLastError()) + ")";
        return Result::Failed;
    }
    // The mutex lives as long as a handle to it: it exists already when another holder has it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return Result::Busy;
    }
    handle_ = mutex;
    return Result::Acquired;
}

void PortLock::Release() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

bool PortLock::Held() const {
    return handle_ != nullptr;
}

#else

std::filesystem::path PortLock::LockDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value is passed over, since it would make the directory depend on the
    // working directory.
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "kestrun";
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        temp = "/tmp";
    }
    // The user id keeps users apart in a shared temporary directory: user 1000 under /tmp gets
    // /tmp/kestrun-1000.
    return temp / ("kestrun-" + std::to_string(getuid()));
}

PortLock::Result PortLock::TryAcquire(const std::string& port, bool simulated) {
    if (fd_ >= 0) {
        return Result::Acquired;
    }
    const std::filesystem::path dir = LockDirectory();
    // Private to this user: another user's lock files are not ours to take or to block.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error_ = dir.string() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    const std::filesystem::path file = dir / LockName(port, simulated);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = file.string() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        close(fd);
        if (reason == EWOULDBLOCK) {
            return Result::Busy;
        }
        error_ = file.string() + ": " + std::strerror(reason);
        return Result::Failed;
    }
    fd_ = fd;
    return Result::Acquired;
}

void PortLock::Release() {
    if (fd_ >= 0) {
        // The file stays: removing it could let a second holder lock a file a third one has
        // just opened under the same name.
        close(fd_);
        fd_ = -1;
    }
}

bool PortLock::Held() const {
    return fd_ >= 0;
}

#endif

}  // namespace kestrun::line
