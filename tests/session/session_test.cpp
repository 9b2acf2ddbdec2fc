// SPDX-License-Identifier: Apache-2.0
// The session: which files count as the same, the refusal of an output that is an input or
// another output, the order in which the session's parts are opened, and the telling of a
// trace that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/port_lock.h"
#include "full_trace.h"
#include "scratch.h"
#include "session/file_clash.h"
#include "session/session.h"
#include "text/utf8_path.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::MakeScratchDir("kestrun-session");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return PathToUtf8(dir_ / name); }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A symbolic link `name` holding `target` as written; false where the system refuses.
    bool Link(const std::string& target, const std::string& name) const {
        std::error_code error;
        fs::create_symlink(target, dir_ / name, error);
        return !error;
    }

    fs::path dir_;
};

TEST_F(SessionTest, SameFileIsTheSameInodeOrTheSameFileToBe) {
    Write("fw.hex", "firmware");
    Write("other.hex", "other");
    fs::create_directory(dir_ / "sub");
    fs::create_hard_link(dir_ / "fw.hex", dir_ / "hard.hex");
    struct Case {
        const char* a;
        const char* b;
        bool same;
        const char* link = nullptr;         // `a` made first: a link holding this target
        const char* link_target = nullptr;  // then `link` made a link holding this one
    };
    const std::vector<Case> cases = {
        {"fw.hex", "fw.hex", true},
        {"fw.hex", "hard.hex", true},
        {"fw.hex", "other.hex", false},
        {"new.txt", "sub/../new.txt", true},  // neither exists: both would create one file
        {"new.txt", "sub/new.txt", false},
        {"fw-link", "fw.hex", true, "fw.hex"},
        {"dangling", "report.jsonl", true, "report.jsonl"},   // the link would create it
        {"sub/up", "report.jsonl", true, "../report.jsonl"},  // relative to the link's folder
        {"chain", "report.jsonl", true, "dangling"},          // a link to a dangling link
        {"dangling-elsewhere", "report.jsonl", false, "sub/report.jsonl"},
        {"loop-a", "fw.hex", false, "loop-b", "loop-a"},  // a loop ends, naming nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        if (c.link != nullptr && !Link(c.link, c.a)) {
            GTEST_SKIP() << "no symbolic links here";
        }
        if (c.link_target != nullptr && !Link(c.link_target, c.link)) {
            GTEST_SKIP() << "no symbolic links here";
        }
        EXPECT_EQ(SameFileToBe(Path(c.a), Path(c.b)), c.same);
        EXPECT_EQ(SameFileToBe(Path(c.b), Path(c.a)), c.same);
    }
}

TEST_F(SessionTest, TheFirstOutputThatIsAnInputOrALaterOutputIsTold) {
    Write("fw.hex", "firmware");
    Write("u.bin", "updater");
    const NamedFile firmware{"", "firmware", Path("fw.hex")};
    const NamedFile updater{"--updater", "updater image", Path("u.bin")};
    const auto trace = [&](const std::string& name) {
        return NamedFile{"--trace", "trace", Path(name)};
    };
    const auto report = [&](const std::string& name) {
        return NamedFile{"--report", "report", Path(name)};
    };
    struct Case {
        std::vector<NamedFile> outputs;
        std::string message;  // "" for none
    };
    const std::vector<Case> cases = {
        {{trace("t.txt"), report("r.jsonl")}, ""},
        {{trace("fw.hex"), report("r.jsonl")},
         "--trace: the trace would overwrite the firmware file.\n" + Path("fw.hex") +
             ": the same file as the firmware file"},
        {{trace("t.txt"), report("u.bin")},
         "--report: the report would overwrite the updater image file.\n" + Path("u.bin") +
             ": the same file as the updater image file"},
        // Neither exists yet: both would write the one file.
        {{trace("r.jsonl"), report("./r.jsonl")},
         "--trace: the trace would overwrite the report file.\n" + Path("r.jsonl") +
             ": the same file as the report file"},
        // The inputs come first.
        {{trace("u.bin"), report("u.bin")},
         "--trace: the trace would overwrite the updater image file.\n" + Path("u.bin") +
             ": the same file as the updater image file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::optional<FileClash> clash = FindFileClash({firmware, updater}, c.outputs);
        EXPECT_EQ(clash ? clash->Message() : "", c.message);
    }
}

TEST_F(SessionTest, NothingIsOpenedOrWrittenWhenAPartCannotBeHad) {
    Write("fw.hex", "firmware");
    struct Case {
        const char* name;
        SessionOptions options;
        Session::Error::Kind kind;
        const char* option;
    };
    SessionOptions clash;
    clash.sim = "";
    clash.trace = Path("fw.hex");
    clash.inputs = {{"", "firmware", Path("fw.hex")}};
    SessionOptions bad_sim;
    bad_sim.sim = "chips=many";
    bad_sim.trace = Path("trace.txt");
    SessionOptions no_updater;
    no_updater.sim = "";
    no_updater.updater = Path("missing.bin");
    no_updater.trace = Path("trace.txt");
    std::vector<Case> cases = {
        {"trace onto the firmware", clash, Session::Error::Kind::FileClash, "--trace"},
        {"bad --sim", bad_sim, Session::Error::Kind::SimSetting, "--sim"},
        {"missing updater image", no_updater, Session::Error::Kind::UpdaterFile, "--updater"},
    };
#ifndef _WIN32
    // The folder of the port locks is a link: refused before the trace is made.
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "kestrun");
    line::SetLockRoots({dir_ / "kestrun", dir_ / "users"});
    SessionOptions planted;
    planted.sim = "machine=desk";
    planted.trace = Path("trace.txt");
    cases.push_back({"unsafe lock folder", planted, Session::Error::Kind::LockPlace, ""});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session::Error error;
        EXPECT_EQ(Session::Open(c.options, error), nullptr);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.option, c.option);
        EXPECT_FALSE(error.message.empty());
        EXPECT_EQ(Read("fw.hex"), "firmware");
        EXPECT_FALSE(fs::exists(dir_ / "trace.txt"));
    }
#ifndef _WIN32
    Session::Error refused;
    EXPECT_EQ(Session::Open(planted, refused), nullptr);
    EXPECT_EQ(refused.message, (dir_ / "kestrun").string() +
                                   " cannot hold the USB port locks: it is a symbolic link. No "
                                   "chip is touched.");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    line::SetLockRoots(line::SystemLockRoots());
#endif

    // A command that writes nothing into chips does not read the updater image.
    no_updater.upgrades = false;
    Session::Error error;
    const std::unique_ptr<Session> session = Session::Open(no_updater, error);
    ASSERT_NE(session, nullptr) << error.message;
    EXPECT_EQ(session->Updater().Bytes, EmbeddedUpdater().Bytes);
    EXPECT_TRUE(fs::exists(dir_ / "trace.txt"));

    SessionOptions unwritable;
    unwritable.sim = "";
    unwritable.trace = Path("no-such-dir/trace.txt");
    EXPECT_EQ(Session::Open(unwritable, error), nullptr);
    EXPECT_EQ(error.kind, Session::Error::Kind::TraceOpen);
    EXPECT_EQ(error.message.find("cannot write the trace file.\n" + *unwritable.trace + ": "), 0u)
        << error.message;
}

TEST_F(SessionTest, ATraceThatCannotBeWrittenIsToldOnceEvenBeforeAnyoneListens) {
    if (!fs::exists(testing::kFullDevice)) {
        GTEST_SKIP() << "no /dev/full here";
    }
    Session::Error error;
    const std::unique_ptr<Session> session = testing::SessionTracingIntoAFullDevice(2, error);
    ASSERT_NE(session, nullptr) << error.message;
    testing::OpenEveryInterface(*session);  // fails to be traced before a handler is set
    std::vector<std::string> told;
    session->OnTraceWriteError([&told](const std::string& reason) { told.push_back(reason); });
    testing::OpenEveryInterface(*session);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::error_code(ENOSPC, std::generic_category()).message());
    session->OnTraceWriteError({});
}

}  // namespace
}  // namespace kestrun
