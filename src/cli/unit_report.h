// SPDX-License-Identifier: Apache-2.0
// --report FILE: one JSON line per finished run, appended (session/unit_report.h), its errors
// on stderr.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/cli_view.h"
#include "cli/output.h"
#include "image/image_store.h"
#include "line/station.h"
#include "session/job.h"
#include "session/unit_report.h"

namespace kestrun::cli {

// The record of a single-chip run (flash, watch) for its report line.
line::RunRecord RecordOf(const CliView::Outcome& outcome, const std::string& path,
                         const std::string& port, const std::optional<HidInterfaceInfo>& info,
                         std::chrono::system_clock::time_point started);

class UnitReport;

// Opens the report `file` names into `report`, when a report is asked for. False (with the
// message on stderr and the status in `status`) when it is asked for and cannot be opened.
// Every line names `job` when it is given.
bool OpenReport(const std::optional<std::string>& file, const std::string& firmware,
                const ImageStore& image, Output& output, int& status,
                std::unique_ptr<UnitReport>& report, const std::optional<Job>& job = {});

class UnitReport {
  public:
    // Opens `file` for appending. Nothing (with the message on stderr and the status in
    // `status`) when it cannot be opened or the firmware cannot be read. A line that cannot be
    // written later marks the output lost (told once).
    static std::unique_ptr<UnitReport> Open(const std::string& file, const std::string& firmware,
                                            const ImageStore& image, Output& output, int& status,
                                            const std::optional<Job>& job = {});

    // See UnitReportFile::Write.
    void Write(const line::RunRecord& record) { file_->Write(record); }

  private:
    explicit UnitReport(std::unique_ptr<UnitReportFile> file) : file_(std::move(file)) {}
    std::unique_ptr<UnitReportFile> file_;
};

}  // namespace kestrun::cli
