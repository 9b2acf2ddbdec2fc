// SPDX-License-Identifier: Apache-2.0
// The port locks across users and against planted folders, with the real lock place: programs
// run as another user, and in a mount namespace of their own where /run/lock and /tmp are
// folders of the test's making. Needs root; without it the program exits 77 (skipped), or 1
// when CI is set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli_runner.h"
#include "own_machine.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";
const std::string kInUse = "port sim-1: in use by another program; left alone.";

// Runs the program as the user nobody.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// A scratch directory that another user may write in.
class LockUsersTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        chmod(dir_.c_str(), 0777);
    }
};

// Whichever user holds a port, a program of another user leaves its chip alone and sends it
// nothing; the lock file one of them made serves both.
TEST_F(LockUsersTest, AProgramOfAnotherUserLeavesAHeldPortAlone) {
    for (const bool root_holds : {true, false}) {
        SCOPED_TRACE(root_holds ? "root holds" : "nobody holds");
        const OwnMachine machine("users");
        const std::string sim = machine.Sim("chips=1,mode=updater");
        const auto holder_dir = Path(root_holds ? "root" : "nobody");
        std::filesystem::create_directory(holder_dir);
        Child holder(holder_dir, {sim, "watch", kBlink}, true,
                     root_holds ? std::vector<std::string>{} : kAsNobody);
        ASSERT_TRUE(holder.WaitForOutput("  OK  ")) << holder.Err();

        const auto trace = Path("trace.txt");
        const Result r = Run({"--trace", trace, sim, "flash", kBlink}, true,
                             root_holds ? kAsNobody : std::vector<std::string>{});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(Count(r.err, kInUse), 1u) << r.err;
        const std::string exchanges = ReadFile(trace);
        EXPECT_EQ(Count(exchanges, "open "), 0u) << exchanges;
        std::filesystem::remove(trace);
    }
}

// `sh -c SCRIPT` in a mount namespace of its own, with a /run/lock of the test's making
// (`lock_options`: mount options of its tmpfs); the program and its arguments follow as "$@".
std::vector<std::string> InNamespace(const std::string& lock_options, const std::string& script) {
    return {"/usr/bin/unshare",
            "-m",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o " + lock_options + " tmpfs /run/lock && " + script,
            "sh"};
}

bool NamespacesWork() {
    return std::system("/usr/bin/unshare -m /bin/true 2>/dev/null") == 0;
}

// A planted folder of the locks is refused before any chip is touched: the message names it,
// the trace is not made, and nothing is made in the folder.
TEST_F(LockUsersTest, PlantedLockFoldersAreRefusedBeforeAnyChipIsTouched) {
    if (!NamespacesWork()) {
        GTEST_SKIP() << "no mount namespace here (unshare -m)";
    }
    const OwnMachine machine("planted");
    struct Case {
        const char* plant;
        const char* folder;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"mkdir /run/lock/elsewhere && ln -s /run/lock/elsewhere /run/lock/kestrun",
         "/run/lock/kestrun", "it is a symbolic link"},
        {"mkdir -m 0777 /run/lock/kestrun", "/run/lock/kestrun",
         "it is not sticky (mode 0777), so its lock files could be replaced"},
        {"mkdir -m 1777 /run/lock/kestrun && chown 65534 /run/lock/kestrun", "/run/lock/kestrun",
         "it belongs to uid 65534, not to root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plant);
        const auto trace = Path("trace.txt");
        // After the program: what the planted folder holds, on stderr.
        const Result r =
            Run({"--json", "--trace", trace, machine.Sim(), "list"}, true,
                InNamespace("mode=1777", std::string(c.plant) +
                                             " && \"$@\"; rc=$?; ls -A /run/lock/kestrun/ >&2; "
                                             "exit $rc"));
        const std::string message =
            std::string(c.folder) + " cannot hold the USB port locks: " + c.reason + ".";
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, message + " No chip is touched.\n") << r.err;
        const nlohmann::json error = nlohmann::json::parse(r.out);
        EXPECT_EQ(error.at("code"), "lock_place");
        EXPECT_EQ(error.at("exit"), 3);
        EXPECT_FALSE(std::filesystem::exists(trace));
    }
}

// Where the machine's folder cannot be made (a read-only /run/lock), root's locks are its own,
// in /tmp/kestrun-0, said once; a planted folder there is refused in turn.
TEST_F(LockUsersTest, WithoutTheMachinesFolderTheLocksAreTheUsersOwnAndSaySo) {
    if (!NamespacesWork()) {
        GTEST_SKIP() << "no mount namespace here (unshare -m)";
    }
    const OwnMachine machine("own");
    const std::string own = "mount -t tmpfs tmpfs /tmp && ";
    const Result r = Run({machine.Sim("chips=1"), "list"}, true,
                         InNamespace("ro", own + "\"$@\"; rc=$?; stat -c %a:%u /tmp/kestrun-0 >&2; "
                                                 "exit $rc"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "The USB port locks are this user's own, in /tmp/kestrun-0: /run/lock/kestrun: it is "
              "missing and cannot be made (Read-only file system). Programs of other users do "
              "not see them.\n700:0\n");

    const Result planted = Run({machine.Sim("chips=1"), "list"}, true,
                               InNamespace("ro", own + "mkdir -m 0777 /tmp/kestrun-0 && "
                                                       "exec \"$@\""));
    EXPECT_EQ(planted.status, 3) << planted.err;
    EXPECT_EQ(planted.err,
              "/tmp/kestrun-0 cannot hold the USB port locks: its mode is 0777, not 0700. No chip "
              "is touched.\n");
}

}  // namespace
}  // namespace kestrun::testing

int main(int argc, char** argv) {
    // The cases are listed whoever asks; each needs root to run.
    const bool listing = argc > 1 && std::string_view(argv[1]).starts_with("--gtest_list_tests");
    if (!listing && geteuid() != 0) {
        const char* ci = std::getenv("CI");
        const bool failing = ci != nullptr && *ci != '\0';
        std::fprintf(stderr,
                     "%s: needs root, to run programs as another user and in a mount namespace "
                     "of their own: %s\n",
                     argv[0], failing ? "CI is set, failing" : "skipped");
        return failing ? 1 : 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
