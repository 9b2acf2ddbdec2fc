// SPDX-License-Identifier: Apache-2.0
// A station's view of one port, and the lock that keeps two programs off one port.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "device/port_bus.h"
#include "device/port_lock.h"
#include "scratch.h"
#include "sim/sim_bus.h"

namespace kestrun::testing {
namespace {

TEST(PortBusTest, ShowsOnlyTheInterfacesOnItsPortAcrossRestarts) {
    ManualClock clock;
    SimBus bus(clock, false);
    SimChipConfig chip;
    chip.mode = SimMode::Upgrade;
    const int first = bus.AddChip(chip);
    const int second = bus.AddChip(chip);
    bus.AddKeyboard();
    line::PortBus view(bus, "sim-2");
    auto events = view.Subscribe([] {});
    ASSERT_NE(events, nullptr);

    EXPECT_EQ(view.Enumerate(), std::vector<std::string>{bus.PathOf(second)});
    EXPECT_EQ(view.Open(bus.PathOf(first), OpenMode::Read), nullptr);
    EXPECT_NE(view.LastError().find("sim-2"), std::string::npos) << view.LastError();
    EXPECT_FALSE(view.MayProbe(bus.PathOf(first)));
    EXPECT_FALSE(view.Describe(bus.PathOf(first)));
    EXPECT_NE(view.Open(bus.PathOf(second), OpenMode::Read), nullptr);

    // Both chips come back under new paths: the view follows its port, not the path.
    for (const int device : {first, second}) {
        bus.Unplug(device);
        bus.Plug(device);
    }
    EXPECT_EQ(view.Enumerate(), std::vector<std::string>{bus.PathOf(second)});
    const std::vector<HidEvent> seen = events->Take();
    ASSERT_EQ(seen.size(), 2u);
    for (const HidEvent& event : seen) {
        EXPECT_EQ(event.port, "sim-2");
    }
}

#ifndef _WIN32
using Result = line::PortLock::Result;
using Kind = line::LockPlace::Kind;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Root() {
    return geteuid() == 0;
}

// A process of its own (under `uid` when root) that takes the lock of `port` in "usb", says so,
// and holds it until the holder goes, or dies.
class Holder {
  public:
    Holder(const std::string& port, uid_t uid) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            if (uid != geteuid() &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(2);
            }
            line::PortLock lock;
            const char answer = lock.TryAcquire(port, "usb") == Result::Acquired ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            char byte = 0;
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char answer = 0;
        held_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            close(release_);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Held() const { return held_; }
    // Ends the holder at once, as a crash would.
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(release_);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Locks in folders of the test's own: the machine's in lock/kestrun, the users' in tmp (both
// open to another uid, as /run/lock and /tmp are).
class PortLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeScratchDir("kestrun-locks");
        ASSERT_FALSE(dir_.empty());
        for (const char* sub : {"lock", "tmp"}) {
            fs::create_directory(dir_ / sub);
            chmod((dir_ / sub).c_str(), 01777);
        }
        chmod(dir_.c_str(), 0755);
        roots_ = {dir_ / "lock" / "kestrun", dir_ / "tmp"};
        line::SetLockRoots(roots_);
    }
    void TearDown() override {
        line::SetLockRoots(line::SystemLockRoots());
        fs::remove_all(dir_);
    }
    // The machine's folder as a program finds it that may not make it.
    void WithoutMachineFolder() {
        roots_.machine = dir_ / "none" / "kestrun";
        line::SetLockRoots(roots_);
    }
    fs::path UserFolder(uid_t uid) const {
        return roots_.users / ("kestrun-" + std::to_string(uid));
    }
    static std::vector<std::string> Names(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    line::LockRoots roots_;
};

TEST_F(PortLockTest, ASecondHolderFindsThePortBusyUntilTheFirstLetsGo) {
    EXPECT_EQ(line::PortLock::LockName("1-2/x y", "usb"), "usb-port-1-2_x_y.lock");
    // In each space: the system's ports, a simulated machine's, and the program's own.
    for (const std::optional<std::string>& space :
         {std::optional<std::string>("usb"), std::optional<std::string>("sim-bench"),
          std::optional<std::string>()}) {
        SCOPED_TRACE(space.value_or("own"));
        line::PortLock first;
        line::PortLock second;
        line::PortLock other_port;
        line::PortLock other_space;
        ASSERT_EQ(first.TryAcquire("1-2", space), Result::Acquired) << first.Error();
        EXPECT_EQ(second.TryAcquire("1-2", space), Result::Busy);
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(other_port.TryAcquire("1-3", space), Result::Acquired);
        EXPECT_EQ(other_space.TryAcquire("1-2", space ? std::optional<std::string>("sim-x")
                                                      : std::optional<std::string>("usb")),
                  Result::Acquired);
        first.Release();
        EXPECT_EQ(second.TryAcquire("1-2", space), Result::Acquired);
    }
    // Files for the named spaces only: simulated chips of no named machine are the program's
    // own, locked within it.
    EXPECT_EQ(Names(line::FindLockPlace().dir),
              (std::vector<std::string>{"sim-bench-port-1-2.lock", "sim-bench-port-1-3.lock",
                                        "sim-x-port-1-2.lock", "usb-port-1-2.lock",
                                        "usb-port-1-3.lock"}));
}

// Root makes the machine's folder: one place for every user, whose lock files another user
// can open and lock (read-only) but not replace.
TEST_F(PortLockTest, TheMachinesFolderHoldsForEveryUser) {
    if (!Root()) {
        GTEST_SKIP() << "only root makes the machine's folder";
    }
    const mode_t mask = umask(077);
    line::PortLock mine;
    EXPECT_EQ(mine.TryAcquire("1-2", "usb"), Result::Acquired) << mine.Error();
    umask(mask);
    const line::LockPlace place = line::FindLockPlace();
    EXPECT_EQ(place.kind, Kind::Machine);
    EXPECT_EQ(place.dir, roots_.machine);
    EXPECT_TRUE(place.Describe(Language::English).empty());
    struct stat info {};
    ASSERT_EQ(stat(roots_.machine.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    ASSERT_EQ(stat((roots_.machine / "usb-port-1-2.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // Another user finds the port held, and locks another port in a file of its own making,
    // which root finds held in turn, and then takes.
    EXPECT_FALSE(Holder("1-2", kNobody).Held());
    {
        Holder other("1-3", kNobody);
        ASSERT_TRUE(other.Held());
        EXPECT_EQ(line::PortLock().TryAcquire("1-3", "usb"), Result::Busy);
    }
    ASSERT_EQ(stat((roots_.machine / "usb-port-1-3.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(line::PortLock().TryAcquire("1-3", "usb"), Result::Acquired);
}

// A holder that dies, however it dies, frees the port; the file it leaves is taken again.
TEST_F(PortLockTest, AHolderThatDiesFreesItsPort) {
    Holder holder("1-2", geteuid());
    ASSERT_TRUE(holder.Held());
    line::PortLock lock;
    EXPECT_EQ(lock.TryAcquire("1-2", "usb"), Result::Busy);
    holder.Kill();
    EXPECT_EQ(lock.TryAcquire("1-2", "usb"), Result::Acquired) << lock.Error();
    EXPECT_EQ(Names(line::FindLockPlace().dir), std::vector<std::string>{"usb-port-1-2.lock"});
}

// Without the machine's folder (only root makes it) the locks are the user's own, in a folder
// made private; the environment plays no part in where they are.
TEST_F(PortLockTest, WithoutTheMachinesFolderTheLocksAreTheUsersOwn) {
    WithoutMachineFolder();
    setenv("XDG_RUNTIME_DIR", (dir_ / "no-such").c_str(), 1);
    setenv("TMPDIR", (dir_ / "lock").c_str(), 1);
    const line::LockPlace place = line::FindLockPlace();
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    EXPECT_EQ(place.kind, Kind::User);
    EXPECT_EQ(place.dir, UserFolder(geteuid()));
    EXPECT_NE(place.reason.find(roots_.machine.string()), std::string::npos) << place.reason;
    EXPECT_EQ(place.Describe(Language::English), "The USB port locks are this user's own, in " +
                                                     place.dir.string() + ": " + place.reason +
                                                     ". Programs of other users do not see them.");
    struct stat info {};
    ASSERT_EQ(lstat(place.dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    line::PortLock lock;
    EXPECT_EQ(lock.TryAcquire("1-2", "usb"), Result::Acquired) << lock.Error();
    EXPECT_EQ(Names(place.dir), std::vector<std::string>{"usb-port-1-2.lock"});
}

// A program that took its lock in its user's folder before the machine's folder was made
// keeps the port against those that lock there now: root reaches every user's folder, a user
// only the own.
TEST_F(PortLockTest, ALockInAUsersFolderHoldsOnceTheMachinesFolderIsMade) {
    if (!Root()) {
        GTEST_SKIP() << "only root makes the machine's folder";
    }
    const line::LockRoots with_machine = roots_;
    WithoutMachineFolder();
    // (Forked first: a child would keep the parent's locks.)
    Holder other_user("1-3", kNobody);
    ASSERT_TRUE(other_user.Held());
    line::PortLock early;
    ASSERT_EQ(early.TryAcquire("1-2", "usb"), Result::Acquired) << early.Error();
    ASSERT_TRUE(fs::exists(UserFolder(kNobody) / "usb-port-1-3.lock"));

    line::SetLockRoots(with_machine);
    line::PortLock late;
    EXPECT_EQ(late.TryAcquire("1-2", "usb"), Result::Busy);
    EXPECT_EQ(late.TryAcquire("1-3", "usb"), Result::Busy);
    EXPECT_EQ(line::FindLockPlace().kind, Kind::Machine);
    early.Release();
    EXPECT_EQ(late.TryAcquire("1-2", "usb"), Result::Acquired) << late.Error();
    // The early program's next try goes to the machine's folder too, where the port is held.
    EXPECT_EQ(early.TryAcquire("1-2", "usb"), Result::Busy);
}

// A planted folder is refused, named, and left as it was: nothing is made or locked in it.
TEST_F(PortLockTest, PlantedFoldersAreRefused) {
    struct Case {
        const char* name;
        bool machine;  // the machine's folder planted (else the user's, the machine's missing)
        bool needs_root;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    };
    const auto folder = [](mode_t mode, uid_t owner) {
        return [mode, owner](const fs::path& at) {
            fs::create_directory(at);
            ASSERT_EQ(chown(at.c_str(), owner, owner), 0);
            chmod(at.c_str(), mode);
        };
    };
    const auto link = [this](const fs::path& at) {
        fs::create_directory(dir_ / "target");
        chmod((dir_ / "target").c_str(), 01777);
        fs::create_directory_symlink(dir_ / "target", at);
    };
    const auto file = [](const fs::path& at) { std::ofstream(at) << "x"; };
    const uid_t self = geteuid();
    const std::vector<Case> cases = {
        {"machine: a link", true, false, link, "it is a symbolic link"},
        {"machine: a file", true, false, file, "it is not a folder"},
        {"machine: another user's", true, false, folder(01777, Root() ? kNobody : self),
         "it belongs to uid"},
        {"machine: not sticky", true, true, folder(0777, 0), "it is not sticky (mode 0777)"},
        {"user's: a link", false, false, link, "it is a symbolic link"},
        {"user's: open to all", false, false, folder(0777, self), "its mode is 0777, not 0700"},
        {"user's: another user's", false, true, folder(0700, kNobody), "it belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !Root()) {
            continue;
        }
        TearDown();
        SetUp();
        if (!c.machine) {
            WithoutMachineFolder();
        }
        const fs::path planted = c.machine ? roots_.machine : UserFolder(geteuid());
        c.plant(planted);
        const std::vector<std::string> before = Names(planted);

        const line::LockPlace place = line::FindLockPlace();
        EXPECT_EQ(place.kind, Kind::Refused);
        EXPECT_EQ(place.dir, planted);
        EXPECT_NE(place.reason.find(c.reason), std::string::npos) << place.reason;
        EXPECT_EQ(place.Describe(Language::English),
                  planted.string() + " cannot hold the USB port locks: " + place.reason +
                      ". No chip is touched.");
        line::PortLock lock;
        EXPECT_EQ(lock.TryAcquire("1-2", "usb"), Result::Failed);
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(lock.Error().find(planted.string()), 0u) << lock.Error();
        EXPECT_EQ(Names(planted), before);
        EXPECT_TRUE(Names(dir_ / "target").empty());
    }
}

// A planted lock file (a link, a FIFO, a second name of another file, a folder) is refused and
// left as it is; what a link points to is neither locked nor written.
TEST_F(PortLockTest, PlantedLockFilesAreRefused) {
    const fs::path place = line::FindLockPlace().dir;
    ASSERT_TRUE(fs::is_directory(place));
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "target";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a link", [&](const fs::path& at) { fs::create_symlink(target, at); },
         "it is a symbolic link"},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir_ / "none", at); },
         "it is a symbolic link"},
        {"a FIFO", [](const fs::path& at) { mkfifo(at.c_str(), 0644); }, "it is not a plain file"},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); },
         "it is not a plain file"},
        {"a hard link", [&](const fs::path& at) { fs::create_hard_link(target, at); },
         "it has other names (hard links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = place / line::PortLock::LockName("1-2", "usb");
        c.plant(at);
        line::PortLock lock;
        EXPECT_EQ(lock.TryAcquire("1-2", "usb"), Result::Failed);
        EXPECT_EQ(lock.Error(), at.string() + ": " + c.reason);
        EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
        EXPECT_FALSE(fs::exists(dir_ / "none"));
        const int fd = open(target.c_str(), O_RDONLY);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // not locked through the link
        close(fd);
        fs::remove_all(at);
    }
    EXPECT_EQ(ReadAll(target), "target");
}
#endif

}  // namespace
}  // namespace kestrun::testing
