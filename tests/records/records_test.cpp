// SPDX-License-Identifier: Apache-2.0
// The records of finished runs: where they go, the SQLite database and what it refuses, the
// spool that keeps them while a server is away, the summary and the exports.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "records/record_store.h"
#include "records/record_summary.h"
#include "scratch.h"

namespace kestrun::records {
namespace {

UnitRecord Unit(const std::string& id, const std::string& time, const std::string& port, bool ok,
                const std::string& phase = {}) {
    UnitRecord r;
    r.run_id = id;
    r.time = time;
    r.host = "line-3";
    r.port = port;
    r.path = "/dev/hidraw4";
    r.usb = "1209:7a50";
    r.serial = ok ? "SN-" + id : "";
    r.firmware = "blink.hex";
    r.length = 60;
    r.sha256 = "0860c7b692514d7088a91ba01a36f91116c41f7d72cb307e46c88f90e81ef1d2";
    r.header_sum = "0x24ae";
    r.code_sum = "0x0971";
    r.ok = ok;
    if (!ok) {
        r.phase = phase;
        r.error = "upgrade_failed";
    }
    r.seconds = 12.25;
    r.version = "1.3.6";
    return r;
}

class RecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::MakeScratchDir("kestrun-records");
        ASSERT_FALSE(dir_.empty());
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string File(const std::string& name) const { return (dir_ / name).string(); }

    std::vector<UnitRecord> ReadAll(RecordStore& store, const RecordFilter& filter = {}) {
        std::vector<UnitRecord> records;
        std::string error;
        EXPECT_TRUE(store.Read(
            filter, [&](const UnitRecord& r) { records.push_back(r); }, error))
            << error;
        return records;
    }

    std::filesystem::path dir_;
};

TEST_F(RecordsTest, DestinationsAreFilesOrServerUrisWithoutAPassword) {
    struct Case {
        std::string value;
        bool ok;
        Destination::Kind kind;
    };
    const Case cases[] = {
        {"", true, Destination::Kind::Sqlite},
        {"units.sqlite", true, Destination::Kind::Sqlite},
        {"postgresql://db.factory/units", true, Destination::Kind::Postgres},
        {"postgres:///units?host=/run/postgresql", true, Destination::Kind::Postgres},
        {"postgresql://line:secret@db.factory/units", false, {}},
        {"postgresql://db.factory/units?password=secret", false, {}},
        {"postgresql://db.factory/units?nosuchsetting=1", false, {}},
        {dir_.string(), false, {}},  // a folder
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<Destination> d = ParseDestination(c.value, error);
        ASSERT_EQ(d.has_value(), c.ok) << c.value << ": " << error;
        if (d) {
            EXPECT_EQ(d->kind, c.kind) << c.value;
        } else {
            EXPECT_FALSE(error.empty()) << c.value;
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        }
    }
    std::string error;
    EXPECT_EQ(ParseDestination("", error)->target, File("kestrun/records.sqlite"));
    EXPECT_EQ(DefaultSpool(), File("kestrun/spool.sqlite"));
}

TEST_F(RecordsTest, ARecordIsOneRowWhateverTimesItIsWrittenAndReadsBackWhole) {
    std::string error;
    const std::unique_ptr<RecordStore> store = OpenStore(*ParseDestination("", error), error);
    ASSERT_TRUE(store) << error;  // the default database and its folder are created
    const UnitRecord first = Unit("a1", "2026-01-30T23:59:59.999Z", "1-2", true);
    UnitRecord second = Unit("b2", "2026-01-31T08:00:00.000Z", "1-3", false, "program");
    second.job = "line-fw";
    second.job_sha256 = "ab12";
    second.backup = "1-3-x.bin";
    second.firmware = "固件, \"v2\".hex";
    for (const UnitRecord& r : {first, second, first, second}) {
        EXPECT_TRUE(store->Write(r, error)) << error;
    }
    const std::vector<UnitRecord> all = ReadAll(*store);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(CsvLine(all[0]), CsvLine(first));
    EXPECT_EQ(CsvLine(all[1]), CsvLine(second));
    EXPECT_EQ(all[1].seconds, 12.25);
    EXPECT_FALSE(all[1].ok);
    EXPECT_EQ(all[1].serial, "");

    struct Filtered {
        RecordFilter filter;
        std::vector<std::string> ids;
    };
    const Filtered cases[] = {
        {{"2026-01-31", "", ""}, {"b2"}},
        {{"2026-01-30T23:59:59.999Z", "", ""}, {"a1", "b2"}},
        {{"", "line-fw", ""}, {"b2"}},
        {{"", "", "line-4"}, {}},
    };
    for (const Filtered& c : cases) {
        std::vector<std::string> ids;
        for (const UnitRecord& r : ReadAll(*store, c.filter)) {
            ids.push_back(r.run_id);
        }
        EXPECT_EQ(ids, c.ids) << c.filter.since << c.filter.job << c.filter.host;
    }
    PortCounts counts;
    ASSERT_TRUE(store->Count({}, counts, error));
    EXPECT_EQ(counts.total.units, 2);
    EXPECT_EQ(counts.total.failed, 1);
    EXPECT_EQ(counts.ports["1-3"].failed, 1);
}

TEST_F(RecordsTest, AFileThatIsNotADatabaseOfOursIsRefusedAndLeftAsItWas) {
    const auto sqlite = [](const std::string& file, const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    std::ofstream(File("notes.txt")) << "not a database, but notes of the line\n";
    sqlite(File("other.db"), "CREATE TABLE customers (name TEXT)");
    std::string error;
    ASSERT_TRUE(OpenStore(*ParseDestination(File("newer.db"), error), error));
    sqlite(File("newer.db"), "UPDATE kestrun_schema SET version = 2");
    struct Case {
        std::string file;
        std::string says;
    };
    const Case cases[] = {
        {"notes.txt", "it is not an SQLite database"},
        {"other.db", "it is an SQLite database of another program"},
        {"newer.db", "it holds records of a newer schema (version 2)"},
        {"no/such/folder/units.db", "cannot open or create it"},
    };
    for (const Case& c : cases) {
        const auto before = std::filesystem::exists(File(c.file))
                                ? std::filesystem::file_size(File(c.file))
                                : std::uintmax_t{0};
        error.clear();
        EXPECT_FALSE(OpenStore(*ParseDestination(File(c.file), error), error)) << c.file;
        EXPECT_NE(error.find(File(c.file) + ": " + c.says), std::string::npos) << error;
        if (before != 0) {
            EXPECT_EQ(std::filesystem::file_size(File(c.file)), before) << c.file;
        }
    }
}

// A server that cannot be reached: every record waits in the spool, in order, once; the
// notice is told once; the backlog names the server without anything secret.
TEST_F(RecordsTest, RecordsForAServerThatIsAwayWaitInTheSpoolInOrder) {
    std::string error;
    const std::string uri = "postgresql:///units?host=" + File("no-server");
    const std::optional<Destination> away = ParseDestination(uri, error);
    ASSERT_TRUE(away) << error;
    std::vector<std::string> notices;
    RecordWriter::Options options;
    options.notice = [&](const std::string& text) { notices.push_back(text); };
    std::vector<std::string> ids;
    {
        const std::unique_ptr<RecordWriter> writer = RecordWriter::Open(*away, options, error);
        ASSERT_TRUE(writer) << error;
        for (int i = 0; i < 5; ++i) {
            ids.push_back(NewRunId());
            writer->Submit(Unit(ids.back(), "2026-01-31T08:00:0" + std::to_string(i) + ".000Z",
                                "1-" + std::to_string(i % 2), i != 3, "verify"));
        }
        writer->Flush();
        PortCounts today;
        EXPECT_TRUE(writer->CountToday("", today, error));
        EXPECT_EQ(today.total.units, 0);  // these ran on another day, on host line-3
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("they wait in the spool " + DefaultSpool()), std::string::npos)
        << notices[0];
    std::vector<Backlog> backlog;
    ASSERT_TRUE(ReadBacklog(DefaultSpool(), backlog, error)) << error;
    ASSERT_EQ(backlog.size(), 1u);
    EXPECT_EQ(backlog[0].destination, uri);
    EXPECT_EQ(backlog[0].records, 5);
    EXPECT_EQ(backlog[0].oldest, "2026-01-31T08:00:00.000Z");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);

    // Another program, later: the spool goes first, and still waits, as one set.
    notices.clear();
    {
        const std::unique_ptr<RecordWriter> writer = RecordWriter::Open(*away, options, error);
        writer->Submit(Unit(NewRunId(), "2026-01-31T09:00:00.000Z", "1-0", true));
    }
    ASSERT_TRUE(ReadBacklog(DefaultSpool(), backlog, error));
    EXPECT_EQ(backlog[0].records, 6);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(RecordsTest, TheSummaryCountsEachDayFirmwareStationAndPort) {
    Summary summary;
    UnitRecord other = Unit("e5", "2026-01-31T10:00:00.000Z", "1-2", true);
    other.job = "line-fw";
    for (const UnitRecord& r : {Unit("a1", "2026-01-31T08:00:00.000Z", "1-2", true),
                                Unit("b2", "2026-01-31T08:01:00.000Z", "1-2", false, "verify"),
                                Unit("c3", "2026-01-31T08:02:00.000Z", "1-2", false, "program"),
                                Unit("d4", "2026-01-31T08:03:00.000Z", "1-2", false, "verify"),
                                Unit("f6", "2026-02-01T00:00:00.000Z", "1-2", true), other}) {
        summary.Add(r);
    }
    const std::vector<SummaryRow> rows = summary.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].firmware, "blink.hex (0860c7b69251)");
    EXPECT_EQ(rows[0].counts.units, 4);
    EXPECT_EQ(rows[0].counts.failed, 3);
    EXPECT_DOUBLE_EQ(rows[0].Yield(), 25.0);
    using Phases = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(rows[0].failed_phases, (Phases{{"verify", 2}, {"program", 1}}));
    EXPECT_EQ(rows[1].firmware, "line-fw (0860c7b69251)");
    EXPECT_EQ(rows[2].day, "2026-02-01");
    const std::string table = SummaryTable(rows);
    EXPECT_NE(table.find("25.0%   verify 2, program 1\n"), std::string::npos) << table;
}

}  // namespace
}  // namespace kestrun::records
