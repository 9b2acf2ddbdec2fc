// SPDX-License-Identifier: Apache-2.0
// Jobs from the outside: job create and job show, and flash and watch running a job, which
// refuse a changed firmware before anything is sent and a chip the job is not for before its
// first erase.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "image/sha256.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::string FileSha256(const std::filesystem::path& path) {
    const std::string bytes = ReadFile(path);
    return Sha256Hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

class JobTest : public CliTest {
  protected:
    // A .bin firmware in a folder of its own beside the job, and a job for A7 chips of it.
    void SetUp() override {
        CliTest::SetUp();
        std::filesystem::create_directories(dir_ / "line" / "fw");
        ASSERT_EQ(Run({"convert", kBlink, "-o", Path("line/fw/blink.bin")}).status, 0);
        const Result made = Run({"--json", "job", "create", Path("line/fw/blink.bin"), "-o",
                                 Path("line/a7.kjob"), "--chip", "a7"});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(nlohmann::json::parse(made.out).at("sha256"), FileSha256(Path("line/a7.kjob")));
    }
    std::string Job() const { return Path("line/a7.kjob"); }
};

TEST_F(JobTest, TheJobNamesItsFirmwareRelativeToItselfAndRunsFromAnotherFolder) {
    const nlohmann::json job = nlohmann::json::parse(ReadFile(Job()));
    EXPECT_EQ(job.at("firmware").at("file"), "fw/blink.bin");
    EXPECT_EQ(job.at("firmware").at("sha256"), FileSha256(Path("line/fw/blink.bin")));
    EXPECT_EQ(job.at("chips").at("ids"), nlohmann::json::array({"a7130a"}));

    const Result shown = Run({"--json", "job", "show", Job()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(nlohmann::json::parse(shown.out).at("firmware").at("state"), "ok");

    std::filesystem::create_directory(dir_ / "elsewhere");
    const auto report = Path("units.jsonl");
    std::vector<std::string> run = {"--json", "--sim=mode=updater", "flash", "--job",
                                    Job(),    "--report",           report};
#ifndef _WIN32
    // From another folder, with the job named relative to it.
    const std::vector<std::string> from_elsewhere = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                                     Path("elsewhere")};
    run[4] = "../line/a7.kjob";
    const Result r = Run(run, true, from_elsewhere);
#else
    const Result r = Run(run);
#endif
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json unit = nlohmann::json::parse(ReadFile(report));
    EXPECT_EQ(unit.at("job"), "a7");
    EXPECT_EQ(unit.at("job_sha256"), FileSha256(Job()));
    EXPECT_EQ(unit.at("firmware"), "blink.bin");
}

// One byte of the firmware changed after the job was made: nothing reaches any chip.
TEST_F(JobTest, AChangedFirmwareIsRefusedBeforeTheFirstRequest) {
    const std::string before = FileSha256(Path("line/fw/blink.bin"));
    std::string bytes = ReadFile(Path("line/fw/blink.bin"));
    bytes[50] = static_cast<char>(bytes[50] ^ 0x01);
    WriteFile(Path("line/fw/blink.bin"), bytes);
    const std::string after = FileSha256(Path("line/fw/blink.bin"));

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"flash"}, {"flash", "--all"}, {"watch", "--parallel"}}) {
        SCOPED_TRACE(command.back());
        const auto trace = Path("trace.txt");
        std::vector<std::string> args = {"--json", "--sim=mode=updater", "--trace", trace};
        args.insert(args.end(), command.begin(), command.end());
        args.insert(args.end(), {"--job", Job()});
        const Result r = Run(args);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out).at("code"), "job_mismatch");
        EXPECT_TRUE(Contains(r.err, before) && Contains(r.err, after)) << r.err;
        EXPECT_EQ(Count(ReadFile(trace), "set "), 0u);
    }
    const Result shown = Run({"--json", "job", "show", Job()});
    EXPECT_EQ(shown.status, 4);
    EXPECT_EQ(nlohmann::json::parse(Lines(shown.out).at(0)).at("firmware").at("state"), "changed");
}

// A B7 chip against an A7 job fails before its first erase; the A7 chip on the other port is
// upgraded.
TEST_F(JobTest, AChipTheJobIsNotForIsRefusedWhileTheOneBesideItIsUpgraded) {
    const auto trace = Path("trace.txt");
    const auto report = Path("units.jsonl");
    const Result r = Run({"--json", "--sim=mode=updater,chips=2,2:id=b7", "--trace", trace, "flash",
                          "--all", "--job", Job(), "--report", report});
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, nlohmann::json> results;
    for (const std::string& line : Lines(r.out)) {
        const nlohmann::json event = nlohmann::json::parse(line);
        if (event.at("event") == "result") {
            results[event.at("port")] = event;
        }
    }
    ASSERT_EQ(results.size(), 2u) << r.out;
    EXPECT_EQ(results["sim-1"].at("ok"), true);
    EXPECT_EQ(results["sim-2"].at("ok"), false);
    EXPECT_EQ(results["sim-2"].at("phase"), "erase");
    EXPECT_EQ(results["sim-2"].at("error"), "chip_not_for_job");

    // The B7 chip got no erase, no transfer window and no data; the A7 chip got all three.
    std::map<std::string, std::string> commands;  // path -> report id and command of each set
    for (const std::string& line : Lines(ReadFile(trace))) {
        if (line.starts_with("set ")) {
            const auto space = line.find(' ', 4);
            commands[line.substr(4, space - 4)] += line.substr(space + 1, 4) + " ";
        }
    }
    const std::string& b7 = commands[results["sim-2"].at("path")];
    const std::string& a7 = commands[results["sim-1"].at("path")];
    for (const char* command : {"01fb", "01ff", "01e7", "03"}) {
        EXPECT_FALSE(Contains(b7, command)) << command << ": " << b7;
        EXPECT_TRUE(Contains(a7, command) || std::string_view(command) == "01ff") << command;
    }
    for (const std::string& line : Lines(ReadFile(report))) {
        EXPECT_EQ(nlohmann::json::parse(line).at("job"), "a7");
    }
}

// The job's ports are the line's: flash --all drives only those unless --ports is given.
TEST_F(JobTest, TheJobsPortsAreTheLinesUnlessPortsAreGiven) {
    ASSERT_EQ(Run({"job", "create", Path("line/fw/blink.bin"), "-o", Path("line/ports.kjob"),
                   "--ports", "sim-2,sim-3"})
                  .status,
              0);
    for (const auto& [extra, ports] :
         {std::pair{std::vector<std::string>{}, std::set<std::string>{"sim-2", "sim-3"}},
          std::pair{std::vector<std::string>{"--ports", "sim-1"},
                    std::set<std::string>{"sim-1"}}}) {
        std::vector<std::string> args = {"--json", "--sim=mode=updater,chips=3", "flash", "--all",
                                         "--job",  Path("line/ports.kjob")};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> upgraded;
        for (const std::string& line : Lines(r.out)) {
            const nlohmann::json event = nlohmann::json::parse(line);
            if (event.at("event") == "result") {
                upgraded.insert(event.at("port").get<std::string>());
            }
        }
        EXPECT_EQ(upgraded, ports);
    }
}

// A job stands instead of a firmware file, its files are inputs no output may overwrite, and the
// updater image it names is the one it pins.
TEST_F(JobTest, AJobIsGivenInsteadOfAFirmwareAndFixesItsUpdater) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* code;
    };
    WriteFile(Path("not-a-job.kjob"), R"({"kestrun_job": 2, "name": "x"})");
    // A job that pins an updater image too, which was changed afterwards.
    WriteFile(Path("line/fw/updater.bin"), std::string(1000, '\x5a'));
    ASSERT_EQ(Run({"--updater", Path("line/fw/updater.bin"), "job", "create",
                   Path("line/fw/blink.bin"), "-o", Path("line/updater.kjob")})
                  .status,
              0);
    WriteFile(Path("line/fw/updater.bin"), std::string(1000, '\x5b'));
    for (const Case& c : {
             Case{"both", {"--sim", "flash", kBlink, "--job", Job()}, 2, "usage"},
             Case{"neither", {"--sim", "watch"}, 2, "usage"},
             Case{"not a job", {"--sim", "flash", "--job", Path("not-a-job.kjob")}, 4, "job_file"},
             Case{"missing", {"--sim", "flash", "--job", Path("none.kjob")}, 4, "job_file"},
             Case{"onto the job",
                  {"--sim", "--trace", Job(), "flash", "--job", Job()},
                  2,
                  "trace_clash"},
             Case{"onto its firmware",
                  {"--sim", "--trace", Path("line/fw/blink.bin"), "flash", "--job", Job()},
                  2,
                  "trace_clash"},
             Case{"--updater beside the job's",
                  {"--sim", "--updater", Path("line/fw/updater.bin"), "flash", "--job",
                   Path("line/updater.kjob")},
                  2,
                  "usage"},
             Case{"a changed updater",
                  {"--sim=mode=upgrade", "flash", "--job", Path("line/updater.kjob")},
                  4,
                  "job_mismatch"},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(nlohmann::json::parse(Lines(r.out).back()).at("code"), c.code) << r.out;
    }
}

}  // namespace
}  // namespace kestrun::testing
