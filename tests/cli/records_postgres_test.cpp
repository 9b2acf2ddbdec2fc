// SPDX-License-Identifier: Apache-2.0
// kestrun-cli --records against a real PostgreSQL 15 server that the program starts for itself
// (initdb and pg_ctl, as the user postgres when run as root, which initdb refuses to be), with
// its data and its Unix socket in a folder of its own and no TCP port, stopped at the end.
// Without a server that can start, the program exits 77 (skipped), or 1 when CI is set.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_runner.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";
const std::string kBin = "/usr/lib/postgresql/15/bin/";

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The server, in a folder of its own that the user postgres owns.
class Server {
  public:
    bool Create() {
        dir_ = MakeScratchDir("kestrun-pg");
        if (dir_.empty()) {
            return false;
        }
        chmod(dir_.c_str(), 0755);
        if (geteuid() == 0) {
            as_ = "runuser -u postgres -- ";
            if (std::system(("chown postgres: " + dir_.string()).c_str()) != 0) {
                return false;
            }
        }
        return Shell(kBin + "initdb -D " + Data() + " -A trust -U postgres -E UTF8 --no-sync") &&
               Start();
    }
    ~Server() {
        if (!dir_.empty()) {
            Stop();
            std::filesystem::remove_all(dir_);
        }
    }

    bool Start() {
        return Shell(kBin + "pg_ctl -D " + Data() + " -l " + (dir_ / "server.log").string() +
                     " -w -t 30 -o \"-k " + dir_.string() +
                     " -c listen_addresses='' -c fsync=off\" start");
    }
    bool Stop() { return Shell(kBin + "pg_ctl -D " + Data() + " -m fast -w stop"); }

    // Through the socket, as the user postgres, whom the server trusts: no password anywhere.
    std::string Uri(const std::string& database = "postgres") const {
        return "postgresql:///" + database + "?host=" + dir_.string() + "&user=postgres";
    }
    bool CreateDatabase(const std::string& name) const {
        return Shell(kBin + "createdb -h " + dir_.string() + " -U postgres " + name);
    }
    // Its processes: the postmaster (the first line of postmaster.pid) and its children.
    std::vector<pid_t> Processes() const {
        pid_t postmaster = 0;
        std::ifstream(dir_ / "data" / "postmaster.pid") >> postmaster;
        if (postmaster <= 0) {
            return {};
        }
        std::vector<pid_t> processes{postmaster};
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            // "pid (name) state parent ...", where the name may hold anything.
            const std::string stat = ReadFile(entry.path() / "stat");
            const auto end_of_name = stat.rfind(')');
            std::istringstream rest(
                stat.substr(end_of_name == std::string::npos ? stat.size() : end_of_name + 1));
            char state = 0;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == postmaster) {
                processes.push_back(std::stoi(name));
            }
        }
        return processes;
    }
    std::string Log() const { return ReadFile(dir_ / "server.log") + ReadFile(dir_ / "cmd.log"); }

  private:
    std::string Data() const { return (dir_ / "data").string(); }
    bool Shell(const std::string& command) const {
        return std::system(
                   (as_ + command + " >>" + (dir_ / "cmd.log").string() + " 2>&1").c_str()) == 0;
    }

    std::filesystem::path dir_;
    std::string as_;
};

Server* server = nullptr;

// A server that stops answering, as one that hangs or behind a network that drops everything:
// its processes stopped (SIGSTOP), the postmaster first so that it starts no other, and again
// until no other is found (one it started meanwhile). They go on (SIGCONT) at Thaw, or at the end
// of the guard whatever the test did meanwhile.
class Frozen {
  public:
    explicit Frozen(const Server& server) {
        for (bool more = true; more;) {
            more = false;
            for (const pid_t process : server.Processes()) {
                if (std::find(processes_.begin(), processes_.end(), process) == processes_.end()) {
                    kill(process, SIGSTOP);
                    processes_.push_back(process);
                    more = true;
                }
            }
        }
    }
    ~Frozen() { Thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    std::size_t Count() const { return processes_.size(); }
    void Thaw() {
        for (const pid_t process : std::exchange(processes_, {})) {
            kill(process, SIGCONT);
        }
    }

  private:
    std::vector<pid_t> processes_;
};

// The run ids of `json` lines (records --json), each once.
std::set<std::string> RunIds(const std::string& json) {
    std::set<std::string> ids;
    for (const std::string& text : Lines(json)) {
        ids.insert(nlohmann::json::parse(text).at("run_id").get<std::string>());
    }
    return ids;
}

class RecordsPostgresTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);  // the spool
    }
};

// A line of 8 units, one after another on two ports; the server goes away after the second unit
// and comes back while the line goes on: every unit has exactly one row, and nothing waits.
TEST_F(RecordsPostgresTest, ALineWhoseServerGoesAwayAndComesBackLosesNoUnitAndDoublesNone) {
    Child line(dir_, {"--sim=chips=2,queue=6,unplug=600,mode=updater,restarts=fast", "watch",
                      kBlink, "--parallel", "--count", "8", "--records=" + server->Uri()});
    ASSERT_TRUE(line.Started());
    ASSERT_TRUE(line.WaitForOutput("#2  ")) << line.Err();
    ASSERT_TRUE(server->Stop()) << server->Log();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Contains(line.Err(), "they wait in the spool") &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(Contains(line.Out(), "#8  ")) << "the line ended while the server was away";
    ASSERT_TRUE(server->Start()) << server->Log();
    const Result r = line.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "they wait in the spool"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "the records that waited in the spool have been written"), 1u) << r.err;

    const Result rows = Run({"records", server->Uri(), "--json"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    std::set<std::string> ids, serials;
    for (const std::string& text : Lines(rows.out)) {
        const nlohmann::json row = nlohmann::json::parse(text);
        ids.insert(row.at("run_id").get<std::string>());
        serials.insert(row.at("serial").get<std::string>());
        EXPECT_EQ(row.at("ok"), true);
        EXPECT_TRUE(row.at("started_at").get<std::string>().ends_with("Z"));
    }
    EXPECT_EQ(Lines(rows.out).size(), 8u) << rows.out;
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(serials.size(), 8u);
    const Result status = Run({"records", "--status"});
    EXPECT_TRUE(Contains(status.out, "No records wait in the spool")) << status.out;
    const Result summary = Run({"records", server->Uri()});
    EXPECT_EQ(Lines(summary.out).size(), 9u) << summary.out;  // the heading and a line a port
    EXPECT_EQ(Count(summary.out, "  1      1       0       100.0%  -\n"), 8u) << summary.out;
}

// The server stops answering in the middle of a line (the writer's connection is open, its
// query waits): the line ends, and the program with it, within a bound (it waited for ever
// before); the rows wait in the spool; once the server answers again, the next program forwards
// them, and every unit has exactly one row.
TEST_F(RecordsPostgresTest, AServerThatStopsAnsweringHoldsNoProgramUpAndItsRowsWaitInTheSpool) {
    ASSERT_TRUE(server->CreateDatabase("stalled")) << server->Log();
    const std::string uri = server->Uri("stalled");
    Child line(dir_, {"--sim=chips=2,queue=6,unplug=600,mode=updater,restarts=fast", "watch",
                      kBlink, "--parallel", "--count", "8", "--records=" + uri});
    ASSERT_TRUE(line.Started());
    // Once the first row is in, the writer's connection is open and set up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Run({"records", uri, "--json"}).out.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Frozen frozen(*server);
    EXPECT_FALSE(Contains(line.Out(), "#8  ")) << "the line ended before the server stopped";
    ASSERT_GE(frozen.Count(), 2u);  // the postmaster and the writer's backend at least
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(line.WaitForExit(std::chrono::seconds(60)))
        << "still running 60 s after the server stopped answering\n"
        << line.Err();
    std::printf("the line ended %.1f s after the server stopped answering\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    const Result r = line.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "#8  ")) << r.out;
    EXPECT_EQ(Count(r.err, "(the server did not answer within 10 s); they wait in the spool"), 1u)
        << r.err;
    EXPECT_FALSE(Contains(r.err, "have been written")) << r.err;
    const Result waiting = Run({"records", "--status"});
    EXPECT_TRUE(Contains(waiting.out, " for " + uri + " (the oldest from ")) << waiting.out;

    frozen.Thaw();
    const Result next = Run({"--sim=mode=updater", "flash", kBlink, "--records=" + uri});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(Count(next.err, "the records that waited in the spool have been written"), 1u)
        << next.err;
    const Result rows = Run({"records", uri, "--json"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    EXPECT_EQ(Lines(rows.out).size(), 9u) << rows.out;  // the line's 8 and the next program's
    EXPECT_EQ(RunIds(rows.out).size(), 9u) << rows.out;
    EXPECT_TRUE(Contains(Run({"records", "--status"}).out, "No records wait in the spool"));
}

}  // namespace
}  // namespace kestrun::testing

int main(int argc, char** argv) {
    // The cases are listed whoever asks; they run against the server started here.
    const bool listing = argc > 1 && std::string_view(argv[1]).starts_with("--gtest_list_tests");
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) {
        return RUN_ALL_TESTS();
    }
    kestrun::testing::Server server;
    if (!server.Create()) {
        const char* ci = std::getenv("CI");
        const bool failing = ci != nullptr && *ci != '\0';
        std::fprintf(stderr, "%s: no PostgreSQL 15 server could be started (%s): %s\n%s\n", argv[0],
                     "/usr/lib/postgresql/15/bin", failing ? "CI is set, failing" : "skipped",
                     server.Log().c_str());
        return failing ? 1 : 77;
    }
    kestrun::testing::server = &server;
    return RUN_ALL_TESTS();
}
