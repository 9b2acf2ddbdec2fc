// SPDX-License-Identifier: Apache-2.0
#include "device/port_lock.h"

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
#include <mutex>
#include <set>
#include <system_error>

namespace kestrun::line {

namespace {

// The locks of the program's own space, by name.
std::mutex local_mutex;
std::set<std::string> local_locks;

}  // namespace

std::string PortLock::LockName(const std::string& port, const std::string& space) {
    std::string name;
    for (const char c : space + "-port-" + port) {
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

PortLock::Result PortLock::TryAcquire(const std::string& port,
                                      const std::optional<std::string>& space) {
    if (Held()) {
        return Result::Acquired;
    }
    if (!space) {
        return AcquireLocal(port);
    }
    const std::wstring name = WideFromUtf8("Local\\kestrun-" + LockName(port, *space));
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
    ReleaseLocal();
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

bool PortLock::Held() const {
    return handle_ != nullptr || !local_.empty();
}

#else

std::filesystem::path PortLock::LockDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "kestrun";
    }
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        temp = "/tmp";
    }
    return temp / ("kestrun-" + std::to_string(getuid()));
}

PortLock::Result PortLock::TryAcquire(const std::string& port,
                                      const std::optional<std::string>& space) {
    if (Held()) {
        return Result::Acquired;
    }
    if (!space) {
        return AcquireLocal(port);
    }
    const std::filesystem::path dir = LockDirectory();
    // Private to this user: another user's lock files are not ours to take or to block.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error_ = dir.string() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    const std::filesystem::path file = dir / LockName(port, *space);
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
    ReleaseLocal();
    if (fd_ >= 0) {
        // The file stays: removing it could let a second holder lock a file a third one has
        // just opened under the same name.
        close(fd_);
        fd_ = -1;
    }
}

bool PortLock::Held() const {
    return fd_ >= 0 || !local_.empty();
}

#endif

PortLock::Result PortLock::AcquireLocal(const std::string& port) {
    std::lock_guard lock(local_mutex);
    if (!local_locks.insert(port).second) {
        return Result::Busy;
    }
    local_ = port;
    return Result::Acquired;
}

void PortLock::ReleaseLocal() {
    if (!local_.empty()) {
        std::lock_guard lock(local_mutex);
        local_locks.erase(local_);
        local_.clear();
    }
}

}  // namespace kestrun::line
