// SPDX-License-Identifier: Apache-2.0
// --record and --sim=replay=FILE from the outside: a recorded flash replays with the same outcome,
// trace and exchanges; a replay that differs names the recording's line; recordings of the first
// version and of the kernel's usbhid still replay; bug-report gathers one tar archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";
const std::string kRecordings = KESTRUN_RECORDINGS_DIR;

// The lines of a recording without their times, comments and its header: what a replay must
// reproduce. With `exchanges_only`, only the requests and their answers.
std::string Played(const std::string& recording, bool exchanges_only = false) {
    std::istringstream in(recording);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with('#') || line.starts_with("kestrun-recording")) {
            continue;
        }
        if (exchanges_only && !line.starts_with("open ") && !line.starts_with("attributes ") &&
            !line.starts_with("set ") && !line.starts_with("get ")) {
            continue;
        }
        if (const auto t = line.rfind(" t="); t != std::string::npos) {
            line.erase(t);
        }
        out += line + "\n";
    }
    return out;
}

// The number of the first line of `text` that starts with `prefix` (from 1), 0 for none;
// `last` takes the last one instead.
int LineStarting(const std::string& text, const std::string& prefix, bool last = false) {
    std::istringstream in(text);
    int number = 0;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.starts_with(prefix)) {
            found = number;
            if (!last) {
                break;
            }
        }
    }
    return found;
}

// `text` with line `number` (from 1) changed by `edit`.
template <typename Edit>
std::string WithLine(const std::string& text, int number, Edit edit) {
    std::istringstream in(text);
    std::string out;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        if (++n == number) {
            edit(line);
        }
        out += line + "\n";
    }
    return out;
}

// The state folder where the last recording is noted is the test's own.
class CliReplayTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        const std::string state = (dir_ / "state").string();
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        CliTest::TearDown();
    }
};

TEST_F(CliReplayTest, AFlashFromFirmwareModeReplaysWithTheSameTraceAndRecording) {
    const Result recorded = Run({"--sim=restarts=fast", "--record", Path("a.krec"), "--trace",
                                 Path("a.trace"), "flash", kBlink});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    const std::string recording = ReadFile(Path("a.krec"));
    ASSERT_TRUE(recording.starts_with("kestrun-recording 1.1\n"));
    // The switch into upgrade mode and pretreatment's two restarts.
    EXPECT_EQ(Count(recording, "\nleave "), 3u);
    EXPECT_EQ(Count(recording, "\narrive "), 3u);

    const Result replayed = Run({"--sim=replay=" + Path("a.krec").string(), "--record",
                                 Path("b.krec"), "--trace", Path("b.trace"), "flash", kBlink});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(Count(replayed.out, "Upgrade Successful"), 1u);
    EXPECT_EQ(replayed.err.find("replay"), std::string::npos) << replayed.err;
    EXPECT_EQ(ReadFile(Path("a.trace")), ReadFile(Path("b.trace")));
    EXPECT_EQ(Played(recording), Played(ReadFile(Path("b.krec"))));
}

// Each interface's requests and answers, without times, by path: what a replay of chips on
// several ports, whose stations interleave by their own clocks, must reproduce.
std::map<std::string, std::vector<std::string>> ByPath(const std::string& recording) {
    std::map<std::string, std::vector<std::string>> paths;
    std::istringstream in(Played(recording, true));
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find(' ');
        paths[line.substr(first + 1, line.find(' ', first + 1) - first - 1)].push_back(line);
    }
    return paths;
}

// Stations side by side, and a line whose next chip comes on another port once the last one
// is taken away: each port keeps its own order.
TEST_F(CliReplayTest, ChipsOnSeveralPortsReplayPortByPort) {
    const std::vector<std::vector<std::string>> runs = {
        {"--sim=chips=3,restarts=fast", "flash", "--all", kBlink},
        {"--sim=chips=0,queue=2,unplug=200,restarts=fast", "watch", "--count", "2", kBlink},
    };
    for (const std::vector<std::string>& run : runs) {
        std::vector<std::string> args = {run[0], "--record", Path("a.krec")};
        args.insert(args.end(), run.begin() + 1, run.end());
        ASSERT_EQ(Run(args).status, 0) << run[0];
        args = {"--sim=replay=" + Path("a.krec").string(), "--record", Path("b.krec")};
        args.insert(args.end(), run.begin() + 1, run.end());
        const Result replayed = Run(args);
        EXPECT_EQ(replayed.status, 0) << run[0] << replayed.err;
        EXPECT_EQ(replayed.err.find("replay"), std::string::npos) << replayed.err;
        EXPECT_EQ(Count(replayed.out, "  OK  "), run[1] == "flash" ? 3u : 2u) << replayed.out;
        EXPECT_EQ(ByPath(ReadFile(Path("a.krec"))), ByPath(ReadFile(Path("b.krec")))) << run[0];
    }
}

TEST_F(CliReplayTest, TheRecordingIsAnOutputThatNoInputMayBe) {
    WriteFile(Path("a.krec"), "kestrun-recording 1.1\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--sim", "--record", kBlink, "flash", kBlink},
          {"--sim", "--record", Path("a.krec"), "--trace", Path("a.krec"), "list"},
          {"--sim=replay=" + Path("a.krec").string(), "--record", Path("a.krec"), "list"}}) {
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_NE(r.err.find("recording"), std::string::npos) << r.err;
    }
    // One that cannot be written is told once; the run goes on and ends with status 5.
    const Result full = Run({"--sim=mode=updater", "--record", "/dev/full", "flash", kBlink});
    EXPECT_EQ(full.status, 5);
    EXPECT_EQ(Count(full.err, "cannot write the recording; the run goes on without it"), 1u)
        << full.err;
    EXPECT_EQ(Count(full.out, "Upgrade Successful"), 1u);
    // A recording this version cannot read is refused before anything runs.
    WriteFile(Path("v2.krec"), "kestrun-recording 2.0\n");
    const Result newer = Run({"--sim=replay=" + Path("v2.krec").string(), "list"});
    EXPECT_EQ(newer.status, 2);
    EXPECT_NE(newer.err.find("line 1: a version 2.0 recording"), std::string::npos) << newer.err;
}

// A flash recorded in the kernel bed (tests/kernel: usbhid, hidraw and udev carrying every
// report to an emulated chip): its replay has the same outcome and the same exchanges, and a
// copy with one answer changed fails at the request that follows it.
TEST_F(CliReplayTest, TheKernelRecordingReplaysByteForByteAndAChangedAnswerIsNamed) {
    const std::string fixture = kRecordings + "/kernel-flash.krec";
    const std::vector<std::string> flash = {"--updater", kRecordings + "/small-updater.bin",
                                            "flash", kRecordings + "/small.bin"};
    std::vector<std::string> args = {"--sim=replay=" + fixture, "--record", Path("again.krec")};
    args.insert(args.end(), flash.begin(), flash.end());
    const Result replayed = Run(args);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(Count(replayed.out, "Upgrade Successful"), 1u);
    const std::string recording = ReadFile(fixture);
    EXPECT_EQ(Played(recording, true), Played(ReadFile(Path("again.krec")), true));

    // The first answer of register B0 changed from 0x0c to 0x0e: the program writes the
    // register back with bit 2 cleared, so its very next request differs from the recording's.
    const int answer = LineStarting(recording, "get /dev/hidraw1 00c5b00c");
    ASSERT_GT(answer, 0);
    WriteFile(Path("changed.krec"), WithLine(recording, answer, [](std::string& line) {
                  line.replace(line.find(" 00c5b00c"), 9, " 00c5b00e");
              }));
    args = {"--sim=replay=" + Path("changed.krec").string()};
    args.insert(args.end(), flash.begin(), flash.end());
    const Result changed = Run(args);
    EXPECT_NE(changed.status, 0);
    const std::string named = "the replay ends at line " + std::to_string(answer + 1) +
                              " of the recording: /dev/hidraw1 was asked for\n"
                              "  set 00c6b00a0000000000\n"
                              "where the recording has\n"
                              "  set 00c6b0080000000000";
    EXPECT_NE(changed.err.find(named), std::string::npos) << changed.err;
}

// The first version of the format: no times, no instances and no listings; the interfaces are
// listed in the order they came.
TEST_F(CliReplayTest, ARecordingOfTheFirstVersionStillReplays) {
    const Result r = Run({"--sim=replay=" + kRecordings + "/list-1.0.krec", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.out, "port=sim-1"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "port=sim-2"), 1u) << r.out;
    EXPECT_EQ(r.err.find("replay"), std::string::npos) << r.err;
}

// A replay is a check that the conversation is the same: one that differs or is not played out
// fails the command, also when the run itself came to its end, with one error (an "error" event
// with --json, the last line).
TEST_F(CliReplayTest, AReplayThatDidNotHoldFailsTheCommand) {
    ASSERT_EQ(Run({"--sim=mode=updater", "--record", Path("hash.krec"), "list", "--hash"}).status,
              0);
    const std::string hashed = ReadFile(Path("hash.krec"));
    // Without its last answer: the image's last block is not read.
    WriteFile(Path("cut.krec"), hashed.substr(0, hashed.rfind("\nget ") + 1));
    struct Case {
        std::string recording;
        std::vector<std::string> command;
        std::string told;  // how the error begins
        std::string code;
    };
    const std::vector<Case> cases = {
        // list reads the flash size otherwise than flash does
        {kRecordings + "/kernel-flash.krec",
         {"list"},
         "the replay ends at line 15 ",
         "replay_differs"},
        {Path("hash.krec").string(), {"list"}, "the replay ends early: ", "replay_unfinished"},
        {Path("cut.krec").string(),
         {"list", "--hash"},
         "the replay ends: the recording has nothing more for sim:hid0 after its line ",
         "replay_differs"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--sim=replay=" + c.recording};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const Result text = Run(args);
        EXPECT_EQ(text.status, 1) << c.recording;
        EXPECT_NE(text.out.find("Device01"), std::string::npos) << text.out;
        EXPECT_EQ(Count(text.err, "kestrun-cli: the replay ends"), 1u) << text.err;
        EXPECT_NE(text.err.find("kestrun-cli: " + c.told), std::string::npos) << text.err;

        args.insert(args.begin(), "--json");
        const Result json = Run(args);
        EXPECT_EQ(json.status, 1) << c.recording;
        const std::vector<std::string> lines = Lines(json.out);
        ASSERT_FALSE(lines.empty()) << c.recording;
        EXPECT_TRUE(lines.back().starts_with(R"({"v":1,"event":"error","code":")" + c.code +
                                             R"(","message":")" + c.told))
            << lines.back();
        EXPECT_TRUE(lines.back().ends_with(R"(,"exit":1})")) << lines.back();
    }
}

TEST_F(CliReplayTest, ABugReportHoldsTheLastRecordingWithoutItsFirmwareUnlessAsked) {
    ASSERT_EQ(Run({"--sim=restarts=fast", "--record", Path("run.krec"), "flash", kBlink}).status,
              0);
    for (const bool with_firmware : {false, true}) {
        const std::string archive = Path(with_firmware ? "whole.tar" : "report.tar");
        std::vector<std::string> args = {"--sim", "bug-report", "-o", archive, kBlink};
        if (with_firmware) {
            args.push_back("--with-firmware");
        }
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* member : {"README.txt", "version.txt", "platform.txt", "list-verbose.txt",
                                   "recording.krec", "firmware-info.txt"}) {
            EXPECT_NE(r.out.find(member), std::string::npos) << member;
        }
        const std::filesystem::path out = dir_ / (with_firmware ? "whole" : "report");
        std::filesystem::create_directories(out);
        const std::string command =
            "tar -xf '" + archive + "' -C '" + out.string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << "tar cannot read " << archive;
        const std::filesystem::path folder = out / "kestrun-bug-report";
        EXPECT_NE(ReadFile(folder / "list-verbose.txt").find("port=sim-1"), std::string::npos);
        EXPECT_NE(ReadFile(folder / "README.txt").find("recording.krec: "), std::string::npos);
        // The firmware file is named, not where it lies.
        const std::string info = ReadFile(folder / "firmware-info.txt");
        EXPECT_NE(info.find("blink.hex"), std::string::npos) << info;
        EXPECT_EQ(info.find(KESTRUN_EXAMPLES_DIR), std::string::npos) << info;

        const std::string original = ReadFile(Path("run.krec"));
        const std::string kept = ReadFile(folder / "recording.krec");
        if (with_firmware) {
            EXPECT_EQ(kept, original);
            continue;
        }
        // Every data report and updater block is left out; every other line stays.
        EXPECT_EQ(Count(kept, " 03"), 0u);
        EXPECT_EQ(Count(kept, "set sim:hid1 00f800"), 0u);
        EXPECT_GT(Count(kept, ":4096 ok"), 0u);
        EXPECT_GT(Count(kept, ":9 ok"), 0u);
        EXPECT_EQ(Count(kept, "\n"), Count(original, "\n"));
        EXPECT_EQ(Count(kept, "set sim:hid0 00fc01"), 1u);
    }
}

TEST_F(CliReplayTest, WithoutARecordingTheBugReportSaysSo) {
    const Result r = Run({"--sim", "bug-report", "-o", Path("report.tar")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("No recording"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("recording.krec"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrun::testing
