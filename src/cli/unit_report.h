// SPDX-License-Identifier: Apache-2.0
// --report FILE: one JSON line per finished run, appended, for the traceability of each unit;
// --records[=DEST]: one row per finished run in a database (records/record_store.h).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_view.h"
#include "cli/output.h"
#include "image/image_store.h"
#include "line/station.h"
#include "records/record_store.h"
#include "session/job.h"
#include "session/report_file.h"

namespace kestrun::cli {

// What every line of a report and every record names of the firmware (records/unit_record.h).
using records::FirmwareFacts;
using records::ReadFirmwareFacts;

// The record of a single-chip run (flash, watch) for its report line.
line::RunRecord RecordOf(const CliView::Outcome& outcome, const std::string& path,
                         const std::string& port, const std::optional<HidInterfaceInfo>& info,
                         std::chrono::system_clock::time_point started);

class UnitReport;

// Opens the report `file` names into `report`, when a report or `records` are asked for. False
// (with the message on stderr and the status in `status`) when it is asked for and cannot be
// opened. Every line names `job` when it is given.
bool OpenReport(const std::optional<std::string>& file, const std::string& firmware,
                const ImageStore& image, Output& output, int& status,
                std::unique_ptr<UnitReport>& report, const std::optional<Job>& job = {},
                records::RecordWriter* records = nullptr);

class UnitReport {
  public:
    // Opens `file` (when given) for appending; each run also goes to `records` when given.
    // Nothing (with the message on stderr and the status in `status`) when the file cannot be
    // opened or the firmware cannot be read.
    static std::unique_ptr<UnitReport> Open(const std::optional<std::string>& file,
                                            const std::string& firmware, const ImageStore& image,
                                            Output& output, int& status,
                                            const std::optional<Job>& job = {},
                                            records::RecordWriter* records = nullptr);
    ~UnitReport();
    UnitReport(const UnitReport&) = delete;
    UnitReport& operator=(const UnitReport&) = delete;

    // One line for a finished run (ReportFile::Append), and its record handed to the records'
    // writer (which does not block); any thread. A line that cannot be written marks the output
    // lost (told once); the runs go on, and the next record is tried again.
    void Write(const line::RunRecord& record);

  private:
    UnitReport(std::unique_ptr<ReportFile> out, FirmwareFacts facts, Output& output,
               records::RecordWriter* records)
        : out_(std::move(out)), facts_(std::move(facts)), output_(output), records_(records) {}
    const std::unique_ptr<ReportFile> out_;  // null: no report file
    const FirmwareFacts facts_;
    Output& output_;
    records::RecordWriter* records_;
    std::atomic<bool> told_{false};
};

}  // namespace kestrun::cli
