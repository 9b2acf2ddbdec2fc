// SPDX-License-Identifier: Apache-2.0
// The window's records: every run that ends is a row, with the chip, the firmware and, for a
// failure, the phase that failed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "image/sha256.h"
#include "operator_fixture.h"
#include "records/record_store.h"
#include "session/session.h"

namespace kestrun::testing {
namespace {

struct WindowRecordsTest : OperatorFixture {
    // The rows that one run of the window on `chip` leaves.
    std::vector<records::UnitRecord> RowsOfARunOn(const SimChipConfig& chip) {
        setenv("XDG_DATA_HOME", Scratch().c_str(), 1);  // the spool
        std::string error;
        const auto destination =
            records::ParseDestination((Scratch() / "units.sqlite").string(), error);
        writer = records::RecordWriter::Open(*destination, {}, error);
        EXPECT_TRUE(writer) << error;
        bus.AddChip(chip);
        Open();
        op->KeepRecords(*writer);
        firmware = WriteFirmware("fw.bin", 0x100);
        op->OnFirmwareChosen(firmware);
        EXPECT_EQ(op->OnStart(), StartResult::Started);
        WaitForRun();
        writer->Flush();
        std::vector<records::UnitRecord> rows;
        EXPECT_TRUE(records::OpenStore(*destination, error)
                        ->Read(
                            {}, [&](const records::UnitRecord& r) { rows.push_back(r); }, error));
        return rows;
    }
    std::string firmware;
    std::unique_ptr<records::RecordWriter> writer;  // outlives the operator (TearDown ends it)
    std::unique_ptr<Session> session;               // the same
};

TEST_F(WindowRecordsTest, ARunThatSucceedsIsARowNamingTheChipAndTheFirmware) {
    const std::vector<records::UnitRecord> rows = RowsOfARunOn(ChipIn(SimMode::Upgrade));
    ASSERT_EQ(rows.size(), 1u);
    const records::UnitRecord& row = rows[0];
    EXPECT_TRUE(row.ok);
    EXPECT_EQ(row.phase, "");
    EXPECT_EQ(row.serial, "SIM00000");
    EXPECT_EQ(row.usb, "1209:7a50");
    EXPECT_EQ(row.port, bus.Describe(row.path)->PortPath);
    EXPECT_EQ(row.firmware, "fw.bin");
    std::ifstream in(firmware, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(row.length, bytes.size());
    EXPECT_EQ(row.sha256, Sha256Hex(bytes));
    EXPECT_EQ(row.run_id.size(), 32u);
}

TEST_F(WindowRecordsTest, ARunThatFailsIsARowNamingThePhase) {
    SimChipConfig chip = ChipIn(SimMode::Updater);
    chip.flip_address = 0x40;  // verify finds the byte changed
    const std::vector<records::UnitRecord> rows = RowsOfARunOn(chip);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].ok);
    EXPECT_EQ(rows[0].phase, "verify");
    EXPECT_EQ(rows[0].error, "upgrade_failed");
}

// The records' notices are told in the window's language, with the database, the reason and the
// spool in their places: here a run's record for a server that is away, in Chinese.
TEST_F(WindowRecordsTest, ARecordThatWaitsInTheSpoolIsToldInTheWindowsLanguage) {
    SetLanguage(Language::Chinese);
    setenv("XDG_DATA_HOME", Scratch().c_str(), 1);  // the spool
    SessionOptions options;
    options.sim = "";  // a bus of its own, unused: the window's chips are the fixture's
    const std::string away = "postgresql:///units?host=" + (Scratch() / "no-server").string();
    options.records = away;
    Session::Error error;
    session = Session::Open(options, error);
    ASSERT_TRUE(session) << error.message;
    bus.AddChip(ChipIn(SimMode::Upgrade));
    Open();
    op->KeepRecords(*session);
    op->OnFirmwareChosen(WriteFirmware("fw.bin", 0x100));
    ASSERT_EQ(op->OnStart(), StartResult::Started);
    WaitForRun();
    session->Records()->Flush();
    Serve();  // the notice, posted from the writer's thread
    const std::string log = window.LogText();
    // The reason (%2) is libpq's.
    const std::string told = FilledText(StringId::RecordsSpooling, Language::Chinese,
                                        {away, "\n", records::DefaultSpool()});
    const std::string before = told.substr(0, told.find('\n'));
    const std::string after = told.substr(told.find('\n') + 1) + "\r\n";
    ASSERT_NE(log.find(before), std::string::npos) << log;
    EXPECT_NE(log.find(after, log.find(before)), std::string::npos) << log;
    EXPECT_EQ(log.find(before, log.find(before) + 1), std::string::npos) << log;  // once
    SetLanguage(Language::English);
}

}  // namespace
}  // namespace kestrun::testing
