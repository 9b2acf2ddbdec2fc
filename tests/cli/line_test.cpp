// SPDX-License-Identifier: Apache-2.0
// kestrun-cli with many chips at once: flash --all, watch --parallel, the port locks and the
// report of each unit.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <signal.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "device/port_lock.h"
#include "image/sha256.h"
#include "own_machine.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    for (const std::string& line : Lines(text)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

using LineTest = CliTest;

TEST_F(LineTest, FlashAllUpgradesFourChipsAtOnceAndRecordsEachUnit) {
    const auto report = Path("units.jsonl");
    const auto trace = Path("trace.txt");
    const Result r = Run({"--json", "--sim=chips=4,3:fail=data,restarts=fast", "--trace", trace,
                          "flash", kBlink, "--all", "--report", report});
    EXPECT_EQ(r.status, 1) << r.err;

    std::map<std::string, nlohmann::json> results;
    for (const nlohmann::json& event : JsonLines(r.out)) {
        if (event.at("event") == "result") {
            results[event.at("port")] = event;
        }
    }
    ASSERT_EQ(results.size(), 4u) << r.out;
    for (const auto& [port, result] : results) {
        EXPECT_EQ(result.at("ok"), port != "sim-3") << port;
        EXPECT_TRUE(result.at("path").get<std::string>().starts_with("sim:hid"));
    }
    EXPECT_EQ(results["sim-3"].at("phase"), "program");
    EXPECT_EQ(results["sim-3"].at("error"), "upgrade_failed");

    const std::string blink = ReadFile(kBlink);
    const std::string sha = Sha256Hex(std::vector<std::uint8_t>(blink.begin(), blink.end()));
    const std::vector<nlohmann::json> units = JsonLines(ReadFile(report));
    ASSERT_EQ(units.size(), 4u);
    std::set<std::string> ports;
    for (const nlohmann::json& unit : units) {
        ports.insert(unit.at("port").get<std::string>());
        EXPECT_EQ(unit.at("path"), results[unit.at("port")].at("path"));
        EXPECT_EQ(unit.at("ok"), unit.at("port") != "sim-3");
        EXPECT_EQ(unit.at("phase").is_null(), unit.at("port") != "sim-3");
        EXPECT_EQ(unit.at("usb"), "1209:7a50");
        EXPECT_EQ(unit.at("firmware"), "blink.hex");
        EXPECT_EQ(unit.at("length"), blink.size());
        EXPECT_EQ(unit.at("sha256"), sha);
        EXPECT_TRUE(unit.at("header_sum").get<std::string>().starts_with("0x"));
        EXPECT_TRUE(unit.at("time").get<std::string>().ends_with("Z"));
    }
    EXPECT_EQ(ports.size(), 4u);

    // Every exchange in the trace names its interface.
    std::set<std::string> paths;
    for (const std::string& line : Lines(ReadFile(trace))) {
        if (line.starts_with("set ") || line.starts_with("get ")) {
            const std::string path = line.substr(4, line.find(' ', 4) - 4);
            EXPECT_TRUE(path.starts_with("sim:hid")) << line;
            paths.insert(path);
        }
    }
    EXPECT_GE(paths.size(), 8u);  // four chips, each under a new path after its restarts
}

// The phases' names in the events are the same in every language of the texts.
TEST_F(LineTest, PhaseNamesDoNotFollowTheLanguage) {
    for (const char* lang : {"en", "zh"}) {
        SCOPED_TRACE(lang);
        const Result r = Run({"--json", "--lang", lang, "--sim=mode=updater,fail=data", "watch",
                              kBlink, "--count", "1"},
                             false);
        EXPECT_EQ(r.status, 1) << r.err;
        std::set<std::string> progress;
        int results = 0;
        for (const nlohmann::json& event : JsonLines(r.out)) {
            if (event.at("event") == "progress") {
                progress.insert(event.at("phase").get<std::string>());
            } else if (event.at("event") == "result") {
                ++results;
                EXPECT_EQ(event.at("phase"), "program");
                EXPECT_EQ(event.at("error"), "upgrade_failed");
            }
        }
        EXPECT_EQ(results, 1);
        for (const std::string& phase : progress) {
            EXPECT_TRUE(phase == "survey" || phase == "erase" || phase == "program") << phase;
        }
    }
}

TEST_F(LineTest, TheSingleChipCommandsRecordTheirRunsToo) {
    const auto report = Path("units.jsonl");
    EXPECT_EQ(Run({"--sim=mode=updater", "flash", kBlink, "--report", report}).status, 0);
    EXPECT_EQ(
        Run({"--sim=mode=updater,fail=fb", "watch", kBlink, "--count", "1", "--report", report})
            .status,
        1);
    const std::vector<nlohmann::json> units = JsonLines(ReadFile(report));
    ASSERT_EQ(units.size(), 2u);  // appended, one line per run
    EXPECT_EQ(units[0].at("ok"), true);
    EXPECT_EQ(units[1].at("ok"), false);
    EXPECT_EQ(units[1].at("phase"), "erase");
    for (const nlohmann::json& unit : units) {
        EXPECT_EQ(unit.at("port"), "sim-1");
        EXPECT_EQ(unit.at("firmware"), "blink.hex");
    }

    // A report file that cannot be written, or that is the firmware, stops before any chip
    // is touched.
    const auto copy = Path("copy.hex");
    WriteFile(copy, ReadFile(kBlink));
    for (const std::string& file : {Path("no-such-dir/units.jsonl").string(), copy.string()}) {
        const Result r = Run({"--sim=mode=updater", "flash", copy, "--all", "--report", file});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(ReadFile(copy), ReadFile(kBlink));

    // A trace into the report would wipe out its records: refused before anything is written.
    const std::string records = ReadFile(report);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"flash", kBlink, "--all"},
          {"flash", kBlink},
          {"watch", kBlink, "--parallel", "--count", "1"}}) {
        std::vector<std::string> args = {"--sim=mode=updater", "--trace", report.string()};
        args.insert(args.end(), command.begin(), command.end());
        args.insert(args.end(), {"--report", report.string()});
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2) << command.back() << " " << r.err;
        EXPECT_TRUE(Contains(r.err, "the trace would overwrite the report file")) << r.err;
    }
    EXPECT_EQ(ReadFile(report), records);
    const auto fresh = Path("fresh.jsonl");  // not there yet: both would create it
    EXPECT_EQ(Run({"--sim=mode=updater", "--trace", fresh.string(), "flash", kBlink, "--report",
                   (dir_ / "." / "fresh.jsonl").string()})
                  .status,
              2);
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

#ifndef _WIN32
// A firmware file named in another system's code page (GBK 固件.hex), with --report: every chip
// is upgraded and every record is written, the name's bytes escaped.
TEST_F(LineTest, AFirmwareNameThatIsNotUtf8IsRecordedEscaped) {
    const auto firmware = dir_ / std::string("\xB9\xCC\xBC\xFE.hex");
    WriteFile(firmware, ReadFile(kBlink));
    struct Case {
        std::vector<std::string> command;
        std::size_t records;
    };
    for (const Case& c :
         {Case{{"flash", firmware.string()}, 1}, Case{{"flash", firmware.string(), "--all"}, 3},
          Case{{"watch", firmware.string(), "--parallel", "--count", "3"}, 3}}) {
        SCOPED_TRACE(c.command.size());
        const auto report = Path("units-" + std::to_string(c.command.size()) + ".jsonl");
        std::vector<std::string> args = {"--sim=chips=3,mode=updater"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        args.insert(args.end(), {"--report", report.string()});
        const Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<nlohmann::json> units = JsonLines(ReadFile(report));
        ASSERT_EQ(units.size(), c.records);
        for (const nlohmann::json& unit : units) {
            EXPECT_EQ(unit.at("ok"), true);
            // B9 and FE stand alone; CC BC happens to be a well-formed sequence (U+033C).
            EXPECT_EQ(unit.at("firmware"), "\\xB9\xCC\xBC\\xFE.hex");
            EXPECT_EQ(unit.at("firmware_escaped"), true);
        }
    }
}

// A report cut short (a crash, a full disk) is continued on a line of its own; a pipe that
// nothing reads, as the report or the trace, is refused at once, before any chip is touched.
TEST_F(LineTest, AReportThatEndsMidLineOrCannotBeOpenedAtOnce) {
    const auto report = Path("units.jsonl");
    WriteFile(report, "{\"time");
    ASSERT_EQ(Run({"--sim=mode=updater", "flash", kBlink, "--report", report}).status, 0);
    ASSERT_EQ(Run({"--sim=mode=updater", "flash", kBlink, "--report", report}).status, 0);
    const std::vector<std::string> lines = Lines(ReadFile(report));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"time");
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("ok"), true);
    EXPECT_EQ(nlohmann::json::parse(lines[2]).at("ok"), true);

    const auto fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.string().c_str(), 0600), 0);
    const auto trace = Path("trace.txt");
    const Result r =
        Run({"--sim=mode=updater", "--trace", trace, "flash", kBlink, "--report", fifo});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(Contains(r.err, "a pipe that nothing reads")) << r.err;
    EXPECT_FALSE(Contains(ReadFile(trace), "set ")) << "a chip was touched";
    const Result traced = Run({"--sim=mode=updater", "--trace", fifo, "flash", kBlink});
    EXPECT_EQ(traced.status, 2) << traced.err;
    EXPECT_TRUE(Contains(traced.err, "a pipe that nothing reads")) << traced.err;
}
#endif

// A chip is not written off for one failed exchange of its probe, nor taken for one in upgrade
// mode while it keeps answering for a moment before it leaves for its restart: every command
// upgrades it.
TEST_F(LineTest, ChipsThatFailAProbeOrAnswerBeforeTheirRestartAreUpgraded) {
    const std::vector<std::string> chips = {"getfail=b5@1", "getfail=b5@7",
                                            "mode=firmware,restarting=answering"};
    const std::vector<std::vector<std::string>> commands = {
        {"flash", kBlink},
        {"flash", kBlink, "--all"},
        {"watch", kBlink, "--count", "1"},
        {"watch", kBlink, "--parallel", "--count", "1"}};
    struct Running {
        std::string name;
        std::unique_ptr<Child> child;
    };
    std::vector<Running> runs;
    std::vector<std::unique_ptr<OwnMachine>> machines;
    for (const std::string& chip : chips) {
        for (const std::vector<std::string>& command : commands) {
            const std::string name = chip + " " + command[0] + " " + command.back();
            const auto dir = Path("run" + std::to_string(runs.size()));
            std::filesystem::create_directory(dir);
            // Each run on a simulated machine of its own: their ports' locks do not meet.
            machines.push_back(std::make_unique<OwnMachine>("m"));
            std::vector<std::string> args = {"-q", machines.back()->Sim(chip)};
            args.insert(args.end(), command.begin(), command.end());
            runs.push_back({name, std::make_unique<Child>(dir, args)});
        }
    }
    for (Running& run : runs) {
        SCOPED_TRACE(run.name);
        const Result r = run.child->Wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "  OK  ") || Contains(r.out, "Upgrade Successful")) << r.out;
        EXPECT_FALSE(Contains(r.err, "did not come back")) << r.err;
    }
}

TEST_F(LineTest, FlashAllOnTheChipsOfThePortsGiven) {
    const Result r =
        Run({"--sim=chips=3,mode=updater", "flash", kBlink, "--all", "--ports", "sim-3,sim-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const std::string& line : lines) {
        EXPECT_TRUE(Contains(line, "  sim-1  ") || Contains(line, "  sim-3  ")) << line;
        EXPECT_TRUE(Contains(line, "  OK  ")) << line;
    }

    // A port without a chip, asked for by name, fails.
    const Result empty =
        Run({"--sim=chips=1,mode=updater", "flash", kBlink, "--all", "--ports", "sim-1,sim-7"});
    EXPECT_EQ(empty.status, 1) << empty.err;
    EXPECT_TRUE(Contains(empty.err, "port sim-7: no supported chip found")) << empty.err;
    // None of the ports asked for has a chip: no chip to upgrade, as without --ports.
    const Result none =
        Run({"--sim=chips=1,mode=updater", "flash", kBlink, "--all", "--ports", "sim-7,sim-8"});
    EXPECT_EQ(none.status, 3) << none.err;

    // A list typed with spaces after its commas names the same ports.
    const Result spaced =
        Run({"--sim=chips=2,mode=updater", "flash", kBlink, "--all", "--ports", "sim-1, sim-2 "});
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_EQ(Count(spaced.out, "  OK  "), 2u) << spaced.out;
}

TEST_F(LineTest, WatchParallelUpgradesEveryChipOfAQueueOnce) {
    const Result r = Run({"--sim=chips=2,queue=2,unplug=150,mode=updater,restarts=fast", "watch",
                          kBlink, "--parallel", "--count", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    std::set<std::string> ports;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("#" + std::to_string(i + 1) + "  sim-")) << lines[i];
        EXPECT_TRUE(Contains(lines[i], "  OK  ")) << lines[i];
        ports.insert(lines[i].substr(lines[i].find("sim-"), 5));
    }
    EXPECT_EQ(ports, (std::set<std::string>{"sim-1", "sim-2", "sim-3", "sim-4"}));
}

TEST_F(LineTest, APortLockedByAnotherProgramIsLeftAlone) {
    // This test holds port sim-1 of a simulated machine as another program would.
    const OwnMachine machine("bench");
    line::PortLock other;
    ASSERT_EQ(other.TryAcquire("sim-1", machine.Space()), line::PortLock::Result::Acquired)
        << other.Error();
    const std::string sim = machine.Sim("chips=2,mode=updater");

    const Result r = Run({sim, "flash", kBlink, "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(r.out.starts_with("#1  sim-2  ")) << r.out;
    EXPECT_EQ(Count(r.err, "port sim-1: in use by another program; left alone."), 1u) << r.err;

    const Result only = Run({sim, "flash", kBlink, "--all", "--ports", "sim-1"});
    EXPECT_EQ(only.status, 3) << only.err;
    EXPECT_TRUE(Contains(only.err, "in use by another program")) << only.err;

    // The single-chip commands leave it alone too: the survey lists the other chip only.
    const Result single = Run({"--json", sim, "flash", kBlink});
    EXPECT_EQ(single.status, 0) << single.err;
    ASSERT_FALSE(single.out.empty());
    EXPECT_EQ(JsonLines(single.out).back().at("port"), "sim-2") << single.out;
    EXPECT_EQ(Count(single.err, "port sim-1: in use by another program; left alone."), 1u)
        << single.err;
    // Told even with -q: without it a chip left alone would read as no chip at all.
    for (const bool all : {false, true}) {
        std::vector<std::string> args = {"-q", sim, "flash", kBlink};
        if (all) {
            args.emplace_back("--all");
        }
        const Result quiet = Run(args);
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(Count(quiet.err, "port sim-1: in use by another program; left alone."), 1u)
            << all << " " << quiet.err;
    }

    // Reading back and verifying leave it alone too: they read the other chip only.
    const auto image = Path("read.bin");
    const Result read = Run({"--json", sim, "read", "-o", image});
    EXPECT_EQ(read.status, 0) << read.err;
    ASSERT_FALSE(read.out.empty());
    EXPECT_EQ(JsonLines(read.out).back().at("port"), "sim-2") << read.out;
    EXPECT_EQ(Count(read.err, "port sim-1: in use by another program; left alone."), 1u)
        << read.err;
    const Result verify = Run({"--json", sim, "verify", "--all", image});
    EXPECT_EQ(verify.status, 0) << verify.err;
    std::vector<std::string> verified;
    for (const nlohmann::json& event : JsonLines(verify.out)) {
        if (event.at("event") == "verified") {
            verified.push_back(event.at("port"));
        }
    }
    EXPECT_EQ(verified, std::vector<std::string>{"sim-2"}) << verify.out;

    // A simulation on no named machine is not held back.
    EXPECT_EQ(
        Run({"--sim=chips=2,mode=updater", "flash", kBlink, "--all", "--ports", "sim-1"}).status,
        0);
    // Once the other program lets go, the port is ours.
    other.Release();
    EXPECT_EQ(Run({sim, "flash", kBlink, "--all", "--ports", "sim-1"}).status, 0);
}

// Programs of one machine lock in one place whatever their environment: while a `watch` with
// a runtime directory of its own holds sim-1, a `flash` without XDG_RUNTIME_DIR, with one that
// is a file, or with another folder, leaves the chip alone and sends it nothing.
TEST_F(LineTest, TheEnvironmentDoesNotChangeWhichLockIsTaken) {
    const OwnMachine machine("env");
    const std::string sim = machine.Sim("chips=1,mode=updater");
    const auto holder_dir = Path("holder");
    std::filesystem::create_directory(holder_dir);
    Child holder(holder_dir, {sim, "watch", kBlink}, true,
                 {"/usr/bin/env", "XDG_RUNTIME_DIR=" + dir_.string()});
    ASSERT_TRUE(holder.WaitForOutput("  OK  ")) << holder.Err();

    WriteFile(Path("file"), "x");
    std::filesystem::create_directory(Path("other"));
    const std::vector<std::vector<std::string>> environments = {
        {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"},
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + Path("file").string()},
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + Path("other").string(), "TMPDIR=" + dir_.string()},
    };
    for (const std::vector<std::string>& environment : environments) {
        SCOPED_TRACE(environment.back());
        const auto trace = Path("trace.txt");
        const Result r = Run({"--trace", trace, sim, "flash", kBlink}, true, environment);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(Count(r.err, "port sim-1: in use by another program; left alone."), 1u) << r.err;
        const std::string exchanges = ReadFile(trace);
        EXPECT_FALSE(Contains(exchanges, "open ") || Contains(exchanges, "set ")) << exchanges;
    }
}

TEST_F(LineTest, AFirstStopSignalLetsTheRunsEndASecondOneStopsAndNamesTheirPorts) {
    struct Case {
        int sent;
        int status;
    };
    // Both chips write the updater image (pretreatment, two seconds or so at 300 µs an
    // exchange) when the signals come.
    const auto both_writing = [](const std::filesystem::path& trace) {
        std::set<std::string> paths;
        for (const std::string& line : Lines(ReadFile(trace))) {
            if (line.starts_with("set ") && Contains(line, " 00f8")) {
                paths.insert(line.substr(4, line.find(' ', 4) - 4));
            }
        }
        return paths.size() == 2;
    };
    // The two runs go on side by side.
    const std::vector<Case> cases = {{1, 0}, {2, 130}};
    std::vector<std::unique_ptr<Child>> children;
    for (const Case& c : cases) {
        const auto dir = Path("run" + std::to_string(c.sent));
        std::filesystem::create_directory(dir);
        children.push_back(std::make_unique<Child>(
            dir, std::vector<std::string>{"--sim=chips=2,mode=upgrade,latency=300,restarts=fast",
                                          "--trace", Path("trace" + std::to_string(c.sent)),
                                          "flash", kBlink, "--all"}));
        ASSERT_TRUE(children.back()->Started());
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        while (!both_writing(Path("trace" + std::to_string(cases[i].sent))) &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        children[i]->Signal(SIGINT);
    }
    // Apart enough that two signals are not merged into one pending signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].sent == 2) {
            children[i]->Signal(SIGINT);
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.sent);
        const Result r = children[i]->Wait();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(Contains(r.err, "no new upgrade starts")) << r.err;
        if (c.sent == 1) {
            EXPECT_EQ(Count(r.out, "  OK  "), 2u) << r.out;
        } else {
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_TRUE(Contains(r.err, "the chips on ports sim-1, sim-2 may be left") ||
                        Contains(r.err, "the chips on ports sim-2, sim-1 may be left"))
                << r.err;
        }
    }
}

TEST_F(LineTest, UsageErrorsOfTheStationOptions) {
    const std::vector<std::vector<std::string>> cases = {
        {"--sim", "flash", kBlink, "--ports", "sim-1"},
        {"--sim", "flash", kBlink, "--all", "--device", "2"},
        {"--sim", "watch", kBlink, "--parallel", "--ports", "sim-1,,sim-2"},
        {"--sim", "flash", kBlink, "--all", "--ports", "sim-1, ,sim-2"},
        {"--sim", "watch", kBlink, "--ports", "sim-1"},
    };
    for (const auto& args : cases) {
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2) << args[3] << " " << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace
}  // namespace kestrun::testing
