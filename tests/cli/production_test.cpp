// SPDX-License-Identifier: Apache-2.0
// kestrun-cli as a production line and a script use it: stop signals during a run, closed
// pipes and full disks, the files it writes, and the exit status that sums it all up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "text/strings.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";
// The success banner's first line, as the program prints it.
const std::string kSuccess = [] {
    const std::string_view text = Text(StringId::UpgradeSuccessful, Language::English);
    return std::string(text.substr(0, text.find_first_of("\r\n")));
}();

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

using CliSignalTest = CliTest;

TEST_F(CliSignalTest, AStopSignalDuringAnUpgradeWarnsAndASecondOneStops) {
    struct Case {
        int signal;
        int sent;
        int status;
    };
    const std::vector<Case> cases = {
        {SIGINT, 1, 0},       {SIGTERM, 1, 0},        {SIGHUP, 1, 0},       {SIGQUIT, 1, 0},
        {SIGINT, 2, 128 + 2}, {SIGTERM, 2, 128 + 15}, {SIGHUP, 2, 128 + 1}, {SIGQUIT, 2, 128 + 3},
    };
    // The runs go on side by side: 100 microseconds per exchange make each one last a second
    // or so, most of it asleep.
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto dir = Path("run" + std::to_string(i));
        std::filesystem::create_directory(dir);
        children.push_back(std::make_unique<Child>(
            dir, std::vector<std::string>{"--sim=mode=upgrade,latency=100,restarts=fast", "flash",
                                          kBlink}));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(children[i]->WaitForOutput(" - "));  // the first phase has begun
        children[i]->Signal(cases[i].signal);
    }
    // Apart enough that two signals are not merged into one pending signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].sent == 2) {
            children[i]->Signal(cases[i].signal);
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "signal " << cases[i].signal << " x" << cases[i].sent);
        const Result r = children[i]->Wait();
        EXPECT_EQ(r.status, cases[i].status) << r.err;
        EXPECT_TRUE(Contains(r.err, "can leave the chip without working firmware")) << r.err;
        // The run that goes on ends with a verify that read the image back from the flash.
        EXPECT_EQ(Contains(r.out, kSuccess), cases[i].sent == 1) << r.out;
    }
}

// A stop during one of watch's runs lets that run end and starts no further one.
TEST_F(CliSignalTest, AStopDuringAWatchRunStartsNoFurtherRun) {
    Child child(
        dir_, {"--json", "--sim=queue=2,unplug=200,latency=100", "watch", "--count", "2", kBlink});
    ASSERT_TRUE(child.WaitForOutput(" - "));  // the first run's first phase has begun
    child.Signal(SIGTERM);
    const Result r = child.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "can leave the chip without working firmware")) << r.err;
    std::size_t results = 0;
    for (std::size_t at = 0; (at = r.out.find("\"event\":\"result\"", at)) != std::string::npos;
         ++at) {
        ++results;
    }
    EXPECT_EQ(results, 1u) << r.out;
    EXPECT_TRUE(Contains(r.out, kSuccess)) << r.out;
}

TEST_F(CliSignalTest, AStopSignalWhileNoUpgradeRunsStopsAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int signal;
        int status;  // an idle watch ends with the status of its upgrades so far
    };
    const std::vector<Case> cases = {
        {{"--sim=chips=0", "flash", kBlink, "--wait", "60"}, SIGINT, 130},
        {{"--sim=chips=0", "flash", kBlink, "--wait", "60"}, SIGTERM, 143},
        {{"--sim=chips=0", "flash", kBlink, "--wait", "60"}, SIGHUP, 129},
        {{"--sim=chips=0", "watch", kBlink}, SIGTERM, 0},
    };
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto dir = Path("run" + std::to_string(i));
        std::filesystem::create_directory(dir);
        children.push_back(std::make_unique<Child>(dir, cases[i].args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Contains(children[i]->Err(), "Waiting") && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        children[i]->Signal(cases[i].signal);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args[1] + " " + std::to_string(cases[i].signal));
        EXPECT_EQ(children[i]->Wait().status, cases[i].status);
    }
}

using CliExitStatusTest = CliTest;

TEST_F(CliExitStatusTest, AFailedUpgradeWinsOverLostOutputWhichWinsOverSuccess) {
    const auto trace = Path("trace.txt");
    const std::string to_null = "exec \"$0\" \"$@\" > /dev/null";
    const std::string to_full = "exec \"$0\" \"$@\" > /dev/full";
    const std::string lost_output = "cannot write to the standard output: ";
    struct Case {
        std::string script;  // runs the program as "$0" "$@"
        std::vector<std::string> args;
        int status;
        std::string note;  // on stderr
    };
    const std::vector<Case> cases = {
        {to_null, {"--sim=mode=updater", "flash", kBlink}, 0, ""},
        {to_full, {"--sim=mode=updater", "flash", kBlink}, 5, lost_output + "No space left"},
        {to_full, {"--sim=mode=updater,fail=data", "flash", kBlink}, 1, lost_output},
        {to_null,
         {"--sim=mode=updater", "--trace", "/dev/full", "flash", kBlink},
         5,
         "/dev/full: No space left on device"},
        // A pipe closed after the run's first lines: the run goes on to its end instead of
        // dying of SIGPIPE after the erase. pipefail gives the program's status. The run
        // lasts about a second, so that head has surely gone before its last lines.
        {"set -o pipefail; \"$0\" \"$@\" | head -n 2 > /dev/null",
         {"--sim=mode=updater,latency=20000", "--trace", trace, "--json", "flash", kBlink},
         5,
         lost_output + "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script + " " + c.args[0] + " " + c.args[1]);
        const Result r = Run(c.args, true, {"/bin/bash", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(Contains(r.err, c.note)) << r.err;
    }
    // The verify of the piped run read the image back: one data report fetched.
    EXPECT_EQ(Count(ReadTrace(trace), "get 03"), 1u);
}

using CliFileSafetyTest = CliTest;

TEST_F(CliFileSafetyTest, ConvertReplacesItsOutputOnlyOnceTheImageIsComplete) {
    const std::string blink = ReadFile(kBlink);
    WriteFile(Path("fw.hex"), blink);
    std::filesystem::create_hard_link(Path("fw.hex"), Path("link.bin"));
    for (const char* out : {"fw.hex", "link.bin"}) {
        SCOPED_TRACE(out);
        const Result r = Run({"convert", Path("fw.hex"), "-o", Path(out)});
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(Contains(r.err, "the same file as")) << r.err;
        EXPECT_EQ(ReadFile(Path("fw.hex")), blink);
    }

    // 64 KiB do not fit under a limit of 8 KiB per file: the old output stays as it was.
    const std::string image(64 * 1024, '\x5a');
    WriteFile(Path("big.bin"), image);
    WriteFile(Path("out.img"), "old");
    ASSERT_EQ(chmod(Path("out.img").string().c_str(), 0640), 0);
    const Result limited = Run({"convert", Path("big.bin"), "-o", Path("out.img")}, true,
                               {"/bin/sh", "-c", "ulimit -f 16; exec \"$0\" \"$@\""});
    EXPECT_EQ(limited.status, 4);
    EXPECT_TRUE(Contains(limited.err, "out.img: File too large")) << limited.err;
    EXPECT_EQ(ReadFile(Path("out.img")), "old");
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".out.img")) << entry.path();
    }

    const Result written = Run({"convert", Path("big.bin"), "-o", Path("out.img")});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(ReadFile(Path("out.img")), image);
    struct stat info {};
    ASSERT_EQ(stat(Path("out.img").string().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "the output keeps its permissions";

    // An empty image is an empty file.
    WriteFile(Path("empty.bin"), "");
    EXPECT_EQ(Run({"convert", Path("empty.bin"), "-o", Path("empty.img")}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(Path("empty.img")));
    EXPECT_EQ(std::filesystem::file_size(Path("empty.img")), 0u);
}

TEST_F(CliFileSafetyTest, ATraceOntoAFileTheRunReadsIsAUsageError) {
    const std::string blink = ReadFile(kBlink);
    WriteFile(Path("fw.hex"), blink);
    WriteFile(Path("updater.bin"), "updater bytes");
    const std::string fw = Path("fw.hex"), updater = Path("updater.bin");
    const std::vector<std::vector<std::string>> cases = {
        {"--sim", "--trace", fw, "flash", fw},
        {"--sim", "--trace", fw, "watch", fw},
        {"--sim", "--trace", updater, "--updater", updater, "flash", kBlink},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[2] + " " + args[3]);
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, "the same file as")) << r.err;
        EXPECT_EQ(ReadFile(fw), blink);
        EXPECT_EQ(ReadFile(updater), "updater bytes");
    }
}

TEST_F(CliFileSafetyTest, AReportOntoTheUpdaterOrATraceThroughALinkToTheReportIsRefused) {
    WriteFile(Path("updater.bin"), "updater bytes");
    const std::string updater = Path("updater.bin"), report = Path("units.jsonl");
    // A link to the report that is not there yet: both would write the one file.
    std::filesystem::create_symlink("units.jsonl", Path("trace-link"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--sim=mode=updater", "--updater", updater, "flash", kBlink, "--report", updater},
         4,
         "--report: the report would overwrite the updater image file.\n" + updater +
             ": the same file as the updater image file"},
        {{"--sim=mode=updater", "--trace", Path("trace-link"), "watch", kBlink, "--count", "1",
          "--report", report},
         2,
         "--trace: the trace would overwrite the report file.\n" + Path("trace-link").string() +
             ": the same file as the report file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(ReadFile(updater), "updater bytes");
        EXPECT_FALSE(std::filesystem::exists(report));
    }
}

}  // namespace
}  // namespace kestrun::testing
