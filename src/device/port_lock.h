// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrun::line {

// An advisory lock on one USB port, held by whoever surveys or upgrades the chip on it, so that
// two programs never drive one chip (the system lets any number of them open it). On POSIX
// systems a lock file under the runtime directory (LockDirectory) locked with flock, which the
// system releases when the holder ends, however it ends; on Windows a named mutex of the
// session. Each lock lives in a space (HidBus::PortLockSpace): "usb" for the system's ports,
// "sim-NAME" for a simulated machine; without a space (simulated chips that are the program's
// own) the lock is this program's alone.
class PortLock {
  public:
    PortLock() = default;
    ~PortLock() { Release(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    enum class Result {
        Acquired,  // held now (or already held by this lock)
        Busy,      // another holder has it
        Failed,    // the lock could not be made (Error says why); nothing is held
    };
    // Takes the lock of `port` in `space` without waiting.
    Result TryAcquire(const std::string& port, const std::optional<std::string>& space);
    void Release();
    bool Held() const;
    const std::string& Error() const { return error_; }

    // Where the lock files live: $XDG_RUNTIME_DIR/kestrun, or without it a directory of this
    // user's own under the temporary directory. (Windows: no files.)
    static std::filesystem::path LockDirectory();
    // The file name (or mutex name) of the lock of `port` in `space`: characters other than
    // letters, digits, '-' and '.' become '_'.
    static std::string LockName(const std::string& port, const std::string& space);

  private:
    Result AcquireLocal(const std::string& port);
    void ReleaseLocal();

    std::string local_;  // the name held in the program's own space
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string error_;
};

}  // namespace kestrun::line
