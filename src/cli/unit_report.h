// SPDX-License-Identifier: Apache-2.0
// --report FILE: one JSON line per finished run, appended, for the traceability of each unit.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/cli_view.h"
#include "cli/output.h"
#include "image/image_store.h"
#include "line/station.h"
#include "session/job.h"

namespace kestrun::cli {

// What every line of a report names of the firmware: its file, and the sums its image carries.
struct FirmwareFacts {
    // The file name without its directories; a name that is not UTF-8 with its other bytes as
    // \xHH and its backslashes as \\ (`name_escaped`).
    std::string name;
    bool name_escaped = false;
    std::uint64_t length = 0;  // of the file, in bytes
    std::string sha256;        // of the file
    std::string header_sum;    // "0x1234", from the image's trailer; "" when it has none
    std::string code_sum;
    // The job the runs belong to, by its name and the SHA-256 of its file; empty: no job.
    std::string job;
    std::string job_sha256;
};

// The facts of `file` (already loaded into `image`), from the bytes the load read; an image
// that carries none has `file` read again (nothing when it cannot be).
std::optional<FirmwareFacts> ReadFirmwareFacts(const std::string& file, const ImageStore& image);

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
    // `status`) when it cannot be opened or the firmware cannot be read.
    static std::unique_ptr<UnitReport> Open(const std::string& file, const std::string& firmware,
                                            const ImageStore& image, Output& output, int& status,
                                            const std::optional<Job>& job = {});
    ~UnitReport();
    UnitReport(const UnitReport&) = delete;
    UnitReport& operator=(const UnitReport&) = delete;

    // One line for a finished run, written whole with a single write; any thread. A file that
    // ends in the middle of a line (a record cut short by a crash or a full disk) gets a line
    // break first, so that the record stands on a line of its own. A line that cannot be
    // written marks the output lost (told once); the runs go on, and the next record is tried
    // again.
    void Write(const line::RunRecord& record);

    // The JSON object of a report line.
    static nlohmann::ordered_json Line(const line::RunRecord& record, const FirmwareFacts& facts);

  private:
    UnitReport(std::FILE* out, std::string file, FirmwareFacts facts, Output& output)
        : out_(out), file_(std::move(file)), facts_(std::move(facts)), output_(output) {}
    std::mutex mutex_;
    std::FILE* out_;
    const std::string file_;
    const FirmwareFacts facts_;
    Output& output_;
    bool told_ = false;
};

}  // namespace kestrun::cli
