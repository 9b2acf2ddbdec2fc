// SPDX-License-Identifier: Apache-2.0
#include "device/port_lock.h"

#ifdef _WIN32
#include <windows.h>

#include "text/wide_text.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#endif

#include <mutex>
#include <set>
#include <utility>

namespace kestrun::line {

namespace {

// The locks of the program's own space, by name.
std::mutex local_mutex;
std::set<std::string> local_locks;

std::mutex roots_mutex;
LockRoots& Roots() {
    static LockRoots roots = SystemLockRoots();
    return roots;
}

}  // namespace

LockRoots SystemLockRoots() {
    return {"/run/lock/kestrun", "/tmp"};
}

void SetLockRoots(LockRoots roots) {
    std::lock_guard lock(roots_mutex);
    Roots() = std::move(roots);
}

LockRoots CurrentLockRoots() {
    std::lock_guard lock(roots_mutex);
    return Roots();
}

std::string LockPlace::Describe(Language language) const {
    switch (kind) {
        case Kind::Machine:
            break;
        case Kind::User:
            return FilledText(StringId::LockPlaceUser, language, {dir.string(), reason});
        case Kind::Refused:
            return FilledText(StringId::LockPlaceRefused, language, {dir.string(), reason});
    }
    return {};
}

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

LockPlace FindLockPlace() {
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
    // A named mutex in the global namespace: one for every session of the machine, services'
    // (session 0) included, where Local\ would stop at the session. Making a mutex there needs
    // no privilege (SeCreateGlobalPrivilege is asked for file mappings there, not for
    // mutexes), and the system ends it with its last handle, so a holder that dies frees the
    // port. A lock file would need a folder that every user may write in and nobody may tamper
    // with, which Windows has no standard place for.
    const std::wstring name = WideFromUtf8("Global\\kestrun-" + LockName(port, *space));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        const DWORD code = GetLastError();
        // Another user's mutex, which this one may not open: held all the same.
        if (code == ERROR_ACCESS_DENIED) {
            return Result::Busy;
        }
        error_ = "cannot make the lock of port " + port + " (" + SystemMessage(code) + ")";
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

namespace {

// A descriptor closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void Reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

#ifdef O_PATH
// Enough to find files in the folder and to look at it; no right to read it is needed.
constexpr int kFolderOpen = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The folder `dir`, opened without following a symbolic link. Nothing, with `why` set, when it
// is missing (`missing` set too), a link, not a folder, or cannot be opened.
Fd OpenFolder(const std::filesystem::path& dir, struct stat& info, bool& missing,
              std::string& why) {
    missing = false;
    if (lstat(dir.c_str(), &info) != 0) {
        missing = errno == ENOENT;
        why = std::strerror(errno);
        return Fd();
    }
    if (S_ISLNK(info.st_mode)) {
        why = "it is a symbolic link";
        return Fd();
    }
    if (!S_ISDIR(info.st_mode)) {
        why = "it is not a folder";
        return Fd();
    }
    Fd fd(open(dir.c_str(), kFolderOpen));
    // What was checked is what is open: a folder swapped for a link in between is refused.
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        why = fd.get() < 0 && errno != ELOOP ? std::strerror(errno) : "it is a symbolic link";
        return Fd();
    }
    return fd;
}

// Why the machine's folder may not hold the locks; empty when it may.
std::string MachineFolderProblem(const struct stat& info) {
    if (info.st_uid != 0) {
        return "it belongs to uid " + std::to_string(info.st_uid) + ", not to root";
    }
    if ((info.st_mode & S_ISVTX) == 0) {
        return "it is not sticky (mode " + ModeText(info.st_mode) +
               "), so its lock files could be replaced";
    }
    return {};
}

// Why a user's own folder may not hold the locks of `uid`; empty when it may.
std::string UserFolderProblem(const struct stat& info, uid_t uid) {
    if (info.st_uid != uid) {
        return "it belongs to uid " + std::to_string(info.st_uid) + ", not to uid " +
               std::to_string(uid);
    }
    if ((info.st_mode & 07777) != 0700) {
        return "its mode is " + ModeText(info.st_mode) + ", not 0700";
    }
    return {};
}

std::filesystem::path UserFolder(const LockRoots& roots, uid_t uid) {
    return roots.users / ("kestrun-" + std::to_string(uid));
}

struct FoundPlace {
    LockPlace place;
    Fd folder;
};

// The machine's folder when it is safe; made by root when it is missing; otherwise this user's
// own folder, made when it is missing.
FoundPlace Find(const LockRoots& roots) {
    FoundPlace found;
    LockPlace& place = found.place;
    struct stat info {};
    bool missing = false;
    std::string why;
    Fd folder = OpenFolder(roots.machine, info, missing, why);
    if (missing && geteuid() != 0) {
        why =
            "it is missing (the packages' tmpfiles.d entry makes it at boot, and so does a "
            "program run by root)";
    } else if (missing) {
        // Made private, then opened to all once it is root's (in the sticky parent nobody else
        // may rename it meanwhile); sticky itself, so that a lock file cannot be removed or
        // replaced but by the user who made it.
        const bool made = mkdir(roots.machine.c_str(), 0700) == 0;
        if (made || errno == EEXIST) {
            if (made) {
                chmod(roots.machine.c_str(), 01777);
            }
            folder = OpenFolder(roots.machine, info, missing, why);
        } else {
            why = "it is missing and cannot be made (" + std::string(std::strerror(errno)) + ")";
        }
    }
    if (folder.get() >= 0) {
        why = MachineFolderProblem(info);
        place.dir = roots.machine;
        if (!why.empty()) {
            place.kind = LockPlace::Kind::Refused;
            place.reason = why;
            return found;
        }
        place.kind = LockPlace::Kind::Machine;
        found.folder = std::move(folder);
        return found;
    }
    if (!missing) {
        place.kind = LockPlace::Kind::Refused;
        place.dir = roots.machine;
        place.reason = why;
        return found;
    }

    // This user's own folder, private to the user.
    const uid_t uid = geteuid();
    place.dir = UserFolder(roots, uid);
    place.reason = roots.machine.string() + ": " + why;
    std::string own_why;
    folder = OpenFolder(place.dir, info, missing, own_why);
    if (missing) {
        if (mkdir(place.dir.c_str(), 0700) != 0 && errno != EEXIST) {
            place.kind = LockPlace::Kind::Refused;
            place.reason = "it cannot be made (" + std::string(std::strerror(errno)) + ")";
            return found;
        }
        folder = OpenFolder(place.dir, info, missing, own_why);
    }
    if (folder.get() >= 0) {
        own_why = UserFolderProblem(info, uid);
    }
    if (folder.get() < 0 || !own_why.empty()) {
        place.kind = LockPlace::Kind::Refused;
        place.reason = own_why;
        return found;
    }
    place.kind = LockPlace::Kind::User;
    found.folder = std::move(folder);
    return found;
}

// The users' own folders other than `except` whose lock files this program may lock shared:
// its own, and for root every user's that is safe (a folder of the uid it is named after, mode
// 0700).
std::vector<Fd> UserFolders(const LockRoots& roots, const std::filesystem::path& except) {
    std::vector<Fd> folders;
    const auto add = [&](const std::filesystem::path& dir, uid_t uid) {
        if (dir == except) {
            return;
        }
        struct stat info {};
        bool missing = false;
        std::string why;
        Fd folder = OpenFolder(dir, info, missing, why);
        if (folder.get() >= 0 && UserFolderProblem(info, uid).empty()) {
            folders.push_back(std::move(folder));
        }
    };
    const uid_t self = geteuid();
    if (self != 0) {
        add(UserFolder(roots, self), self);
        return folders;
    }
    DIR* list = opendir(roots.users.c_str());
    if (list == nullptr) {
        return folders;
    }
    constexpr std::string_view kPrefix = "kestrun-";
    while (const dirent* entry = readdir(list)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kPrefix)) {
            continue;
        }
        const std::string_view digits = name.substr(kPrefix.size());
        uid_t uid = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), uid);
        if (error == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) {
            add(roots.users / std::string(name), uid);
        }
    }
    closedir(list);
    return folders;
}

// The lock file `name` in `folder`, opened read-only (a read-only descriptor is enough for
// flock, and a file another user made may be opened so). Made with mode 0644 when it is
// missing (when `make`), never made over a file that is there: a link there is refused, and so
// is anything but a plain file of one name (a FIFO, a device, a hard link to another file).
Fd OpenLockFile(int folder, const std::string& name, bool make, std::string& why) {
    constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fd;
    for (int attempt = 0; attempt < 2 && fd.get() < 0; ++attempt) {
        fd = Fd(openat(folder, name.c_str(), kOpen));
        if (fd.get() >= 0 || errno != ENOENT || !make) {
            break;
        }
        fd = Fd(openat(folder, name.c_str(), kOpen | O_CREAT | O_EXCL, 0644));
        if (fd.get() >= 0) {
            fchmod(fd.get(), 0644);  // whatever the umask: others must be able to open it
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd.get() < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return Fd();
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "it is not a plain file";
        return Fd();
    }
    if (info.st_nlink != 1) {
        why = "it has other names (hard links)";
        return Fd();
    }
    return fd;
}

}  // namespace

LockPlace FindLockPlace() {
    return Find(CurrentLockRoots()).place;
}

PortLock::Result PortLock::TryAcquire(const std::string& port,
                                      const std::optional<std::string>& space) {
    if (Held()) {
        return Result::Acquired;
    }
    if (!space) {
        return AcquireLocal(port);
    }
    // The place is looked for again each time: the machine's folder may have been made since.
    const LockRoots roots = CurrentLockRoots();
    FoundPlace found = Find(roots);
    if (found.place.kind == LockPlace::Kind::Refused) {
        error_ = found.place.dir.string() + ": " + found.place.reason;
        return Result::Failed;
    }
    const std::string name = LockName(port, *space);
    std::string why;
    Fd fd = OpenLockFile(found.folder.get(), name, true, why);
    if (fd.get() < 0) {
        error_ = (found.place.dir / name).string() + ": " + why;
        return Result::Failed;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Result::Busy;
        }
        error_ = (found.place.dir / name).string() + ": " + std::strerror(errno);
        return Result::Failed;
    }
    // A holder that took the same lock in a user's own folder (before the machine's folder was
    // made) keeps the port; one that comes there later finds it held.
    std::vector<int> shared;
    for (const Fd& folder : UserFolders(roots, found.place.dir)) {
        Fd other = OpenLockFile(folder.get(), name, false, why);
        if (other.get() < 0) {
            continue;
        }
        if (flock(other.get(), LOCK_SH | LOCK_NB) != 0) {
            for (const int held : shared) {
                close(held);
            }
            return Result::Busy;
        }
        shared.push_back(other.release());
    }
    fd_ = fd.release();
    shared_ = std::move(shared);
    return Result::Acquired;
}

void PortLock::Release() {
    ReleaseLocal();
    // The files stay: removing one could let a second holder lock a file a third one has just
    // opened under the same name.
    for (const int fd : shared_) {
        close(fd);
    }
    shared_.clear();
    if (fd_ >= 0) {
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
