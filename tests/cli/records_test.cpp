// SPDX-License-Identifier: Apache-2.0
// kestrun-cli --records and records: a row per finished run in an SQLite database (or waiting in
// the spool for a server that is away), bad databases refused before any chip is touched, and
// the summary and exports of a known set of records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "records/record_store.h"

namespace kestrun::testing {
namespace {

const std::string kBlink = KESTRUN_EXAMPLES_DIR "/blink.hex";

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The user's databases (the default one, the spool) in the test's own folder.
class RecordsCliTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }

    // The rows of `database`, through `records --json`.
    std::vector<nlohmann::json> Rows(const std::string& database) {
        const Result r = Run({"records", database, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<nlohmann::json> rows;
        for (const std::string& line : Lines(r.out)) {
            rows.push_back(nlohmann::json::parse(line));
        }
        return rows;
    }
};

TEST_F(RecordsCliTest, EveryUpgradingCommandWritesARowPerFinishedRun) {
    const std::string units = Path("units.sqlite").string();
    const std::string report = Path("units.jsonl").string();
    const Result line =
        Run({"--sim=chips=8,mode=updater,restarts=fast,5:fail=data", "watch", kBlink, "--parallel",
             "--count", "8", "--records=" + units, "--report", report});
    EXPECT_EQ(line.status, 1) << line.err;  // the chip on sim-5 failed
    std::vector<nlohmann::json> rows = Rows(units);
    ASSERT_EQ(rows.size(), 8u);
    std::set<std::string> ids, serials, ports;
    for (const nlohmann::json& row : rows) {
        ids.insert(row.at("run_id").get<std::string>());
        serials.insert(row.at("serial").get<std::string>());
        ports.insert(row.at("port").get<std::string>());
        EXPECT_EQ(row.at("ok"), row.at("port") != "sim-5") << row;
        EXPECT_EQ(row.at("phase").is_null(), row.at("port") != "sim-5") << row;
        EXPECT_EQ(row.at("usb"), "1209:7a50");
        EXPECT_EQ(row.at("host").get<std::string>().empty(), false);
        EXPECT_EQ(row.at("version"), KESTRUN_VERSION_TEXT);
    }
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(serials.size(), 8u);
    EXPECT_EQ(ports.size(), 8u);
    // The rows say what the report's lines say.
    std::map<std::string, nlohmann::json> by_port;
    for (const nlohmann::json& row : rows) {
        by_port[row.at("port")] = row;
    }
    for (const std::string& text : Lines(ReadFile(report))) {
        const nlohmann::json unit = nlohmann::json::parse(text);
        const nlohmann::json& row = by_port[unit.at("port")];
        EXPECT_EQ(row.at("started_at"), unit.at("time"));
        EXPECT_EQ(row.at("firmware_sha256"), unit.at("sha256"));
        EXPECT_EQ(row.at("path"), unit.at("path"));
        EXPECT_EQ(row.at("seconds"), unit.at("seconds"));
        EXPECT_EQ(row.at("phase"), unit.at("phase"));
    }

    // The other commands, and a job that names its database beside the job file.
    ASSERT_EQ(Run({"--sim=mode=updater", "flash", kBlink, "--records=" + units}).status, 0);
    ASSERT_EQ(
        Run({"--sim=chips=3,mode=updater", "flash", kBlink, "--all", "--records=" + units}).status,
        0);
    ASSERT_EQ(
        Run({"--sim=mode=updater", "watch", kBlink, "--count", "1", "--records=" + units}).status,
        0);
    EXPECT_EQ(Rows(units).size(), 13u);
    const std::string job = Path("line.kjob").string();
    ASSERT_EQ(Run({"job", "create", kBlink, "-o", job, "--records=postgres-line.sqlite"}).status,
              0);
    ASSERT_EQ(Run({"--sim=mode=updater", "flash", "--job", job}).status, 0);
    rows = Rows(Path("postgres-line.sqlite").string());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("job"), "line");
    EXPECT_EQ(rows[0].at("job_sha256").get<std::string>().size(), 64u);
    // Without a value: the user's database.
    ASSERT_EQ(Run({"--sim=mode=updater", "flash", kBlink, "--records"}).status, 0);
    EXPECT_EQ(Rows(Path("kestrun/records.sqlite").string()).size(), 1u);
}

// Nothing is sent to a chip, nor the trace begun, when the records cannot be kept.
TEST_F(RecordsCliTest, ADatabaseThatCannotBeKeptIsRefusedBeforeAnyChipIsTouched) {
    WriteFile(Path("notes.txt"), "the line's notes, not a database\n");
    const std::string readonly = Path("readonly.sqlite").string();
    // A FIFO that nothing writes would hold SQLite's open for ever.
    const std::string fifo = Path("fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(Run({"--sim=mode=updater", "flash", kBlink, "--records=" + readonly}).status, 0);
    chmod(readonly.c_str(), 0444);
    // Root writes any file: the read-only one is tried as the user nobody.
    std::vector<std::string> as_nobody;
    if (geteuid() == 0) {
        chmod(dir_.c_str(), 0777);
        as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    struct Case {
        std::string records;
        std::string says;
        std::vector<std::string> wrapper;
    };
    const Case cases[] = {
        {Path("notes.txt").string(), "it is not an SQLite database", {}},
        {readonly, "cannot write it: the file is read-only", as_nobody},
        {dir_.string(), "is a folder, not a database file", {}},
        {fifo, "it is not a regular file", {}},
        {"postgresql://line:s3cret@db.factory/units", "the URI holds a password", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        const std::string trace = Path("trace.txt").string();
        const Result r =
            Run({"--sim=mode=updater", "--trace", trace, "flash", kBlink, "--records=" + c.records},
                true, c.wrapper);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(Contains(r.err, "kestrun-cli: cannot keep the records: ")) << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(Contains(r.err, "s3cret")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(trace));
    }
    EXPECT_EQ(ReadFile(Path("notes.txt")), "the line's notes, not a database\n");
    const Result read = Run({"records", fifo});
    EXPECT_NE(read.status, 0);
    EXPECT_TRUE(Contains(read.err, "it is not a regular file")) << read.err;
}

// A server that is away fails no run: the record waits in the spool, which says so once.
TEST_F(RecordsCliTest, AServerThatIsAwayFailsNoRunItsRecordsWaitInTheSpool) {
    const std::string away = "postgresql:///units?host=" + Path("no-server").string();
    const Result r =
        Run({"--sim=chips=2,mode=updater", "flash", kBlink, "--all", "--records=" + away});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "they wait in the spool"), 1u) << r.err;
    const Result status = Run({"records", "--status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(Contains(status.out, "2 records wait for " + away + " (the oldest from "))
        << status.out;
}

TEST_F(RecordsCliTest, TheSummaryAndTheExportsOfAKnownSet) {
    const std::string units = Path("units.sqlite").string();
    {
        std::string error;
        const auto store = records::OpenStore(*records::ParseDestination(units, error), error);
        ASSERT_TRUE(store) << error;
        const auto unit = [](std::string id, std::string time, std::string port, bool ok,
                             std::string job) {
            records::UnitRecord r;
            r.run_id = std::move(id);
            r.time = std::move(time);
            r.host = "line-3";
            r.port = std::move(port);
            r.path = "/dev/hidraw4";
            r.usb = "1209:7a50";
            r.serial = ok ? "SN1" : "";
            r.firmware = "fw, \"v2\".hex";
            r.length = 60;
            r.sha256 = "0860c7b692514d7088a91ba01a36f91116c41f7d72cb307e46c88f90e81ef1d2";
            r.header_sum = "0x24ae";
            r.code_sum = "0x0971";
            r.ok = ok;
            r.phase = ok ? "" : "verify";
            r.error = ok ? "" : "upgrade_failed";
            r.seconds = 12.5;
            r.job = std::move(job);
            r.version = "1.3.6";
            return r;
        };
        for (const records::UnitRecord& r :
             {unit("a1", "2026-01-30T22:00:00.000Z", "1-2", true, ""),
              unit("b2", "2026-01-31T08:00:00.000Z", "1-2", false, "line-fw"),
              unit("c3", "2026-01-31T08:05:00.000Z", "1-3", true, "line-fw")}) {
            ASSERT_TRUE(store->Write(r, error)) << error;
        }
    }
    const std::string heading =
        "run_id,started_at,host,port,path,usb,serial,firmware,firmware_length,firmware_sha256,"
        "header_sum,code_sum,ok,phase,error,seconds,backup,backup_sha256,job,job_sha256,"
        "version\r\n";
    const std::string sha = "0860c7b692514d7088a91ba01a36f91116c41f7d72cb307e46c88f90e81ef1d2";
    const std::string a1 =
        "a1,2026-01-30T22:00:00.000Z,line-3,1-2,/dev/hidraw4,1209:7a50,SN1,"
        "\"fw, \"\"v2\"\".hex\",60," +
        sha + ",0x24ae,0x0971,1,,,12.5,,,,,1.3.6\r\n";
    const std::string b2 =
        "b2,2026-01-31T08:00:00.000Z,line-3,1-2,/dev/hidraw4,1209:7a50,,"
        "\"fw, \"\"v2\"\".hex\",60," +
        sha + ",0x24ae,0x0971,0,verify,upgrade_failed,12.5,,,line-fw,,1.3.6\r\n";
    const std::string c3 =
        "c3,2026-01-31T08:05:00.000Z,line-3,1-3,/dev/hidraw4,1209:7a50,SN1,"
        "\"fw, \"\"v2\"\".hex\",60," +
        sha + ",0x24ae,0x0971,1,,,12.5,,,line-fw,,1.3.6\r\n";
    EXPECT_EQ(Run({"records", units, "--csv"}).out, heading + a1 + b2 + c3);
    EXPECT_EQ(Run({"records", units, "--csv", "--since", "2026-01-31"}).out, heading + b2 + c3);
    EXPECT_EQ(
        Run({"records", units, "--csv", "--job", "line-fw", "--since", "2026-01-31T08:01Z"}).out,
        heading + c3);

    const Result summary = Run({"records", units});
    EXPECT_EQ(summary.status, 0) << summary.err;
    const std::vector<std::string> lines = Lines(summary.out);
    ASSERT_EQ(lines.size(), 4u) << summary.out;
    EXPECT_TRUE(lines[0].starts_with("day         job/firmware")) << lines[0];
    EXPECT_EQ(lines[2],
              "2026-01-31  line-fw (0860c7b69251)       line-3   1-2   1      0       1       "
              "0.0%    verify 1");

    const Result none = Run({"records", Path("none.sqlite").string()});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(Contains(none.err, "No records in ")) << none.err;
    EXPECT_FALSE(std::filesystem::exists(Path("none.sqlite")));
    EXPECT_EQ(Run({"records", units, "--since", "yesterday"}).status, 2);
}

}  // namespace
}  // namespace kestrun::testing
