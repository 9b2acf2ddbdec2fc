// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "text/strings.h"

namespace kestrun::line {

// Where the port locks live. POSIX: one folder for every user, session and service of the
// machine (`machine`), or, where that folder is missing and cannot be made, a folder of each
// user's own under `users` ("kestrun-UID"). Windows: named objects of the whole machine; the
// folders play no part.
struct LockRoots {
    std::filesystem::path machine;
    std::filesystem::path users;
};
// /run/lock/kestrun (the place for device locks; the packages' tmpfiles.d entry makes it at
// boot, and so does a program run by root) and /tmp.
LockRoots SystemLockRoots();
// Where every lock is taken from now on (tests take theirs in folders of their own).
void SetLockRoots(LockRoots roots);
LockRoots CurrentLockRoots();

// The place the locks are taken in, found the way every lock finds it: nothing of the
// environment (XDG_RUNTIME_DIR, TMPDIR) plays a part, so sudo, cron, a service and a desktop
// session meet in the same place.
struct LockPlace {
    enum class Kind {
        Machine,  // the machine's folder: the locks hold for every user
        User,     // this user's own folder: `reason` says why the machine's is not used
        Refused,  // `dir` is not safe to lock in (`reason` says why): no port may be locked
    };
    Kind kind = Kind::Machine;
    std::filesystem::path dir;  // the folder the locks are in, or the one refused
    std::string reason;

    // What a person is told of a place that is not the machine's, in `language` (empty for
    // the machine's place).
    std::string Describe(Language language) const;
};
// Checks the place (and makes its folder where this program may: root makes the machine's,
// anyone their own). A folder that is a symbolic link, not a folder, or writable by others
// than its owner where it must not be (the machine's must be root's and sticky, a user's
// must be the user's with mode 0700) is refused, never changed.
LockPlace FindLockPlace();

// An advisory lock on one USB port, held by whoever surveys or upgrades the chip on it, so that
// two programs never drive one chip (the system lets any number of them open it). Each lock
// lives in a space (HidBus::PortLockSpace): "usb" for the system's ports, "sim-NAME" for a
// simulated machine; without a space (simulated chips that are the program's own) the lock is
// this program's alone.
//
// POSIX: a lock file in the place of FindLockPlace, opened read-only without following a
// symbolic link and locked with flock, which the system releases when the holder ends, however
// it ends; the file stays for the next holder, whoever made it. Besides, the lock files of the
// same name in the users' own folders that this program may read (its own; root: everyone's)
// are locked shared, so that a program that took its locks there before the machine's folder
// was made still keeps the port. Windows: a named mutex in the namespace of every session.
class PortLock {
  public:
    PortLock() = default;
    ~PortLock() { Release(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    enum class Result {
        Acquired,  // held now (or already held by this lock)
        Busy,      // another holder has it
        Failed,    // the lock could not be taken (Error says why); nothing is held
    };
    // Takes the lock of `port` (the port's identity: HidBus::PortLockId) in `space` without
    // waiting.
    Result TryAcquire(const std::string& port, const std::optional<std::string>& space);
    void Release();
    bool Held() const;
    const std::string& Error() const { return error_; }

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
    std::vector<int> shared_;  // the users' own lock files of the same name, locked shared
#endif
    std::string error_;
};

}  // namespace kestrun::line
