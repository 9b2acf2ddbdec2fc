// SPDX-License-Identifier: Apache-2.0
#include "cli/unit_report.h"

namespace kestrun::cli {

line::RunRecord RecordOf(const CliView::Outcome& outcome, const std::string& path,
                         const std::string& port, const std::optional<HidInterfaceInfo>& info,
                         std::chrono::system_clock::time_point started) {
    line::RunRecord record;
    record.port = port;
    record.path = path;
    if (info) {
        record.vendor_id = info->VendorId;
        record.product_id = info->ProductId;
    }
    record.ran = true;
    record.ok = outcome.success;
    if (!outcome.success) {
        record.phase = outcome.phase_key;
        record.phase_caption = outcome.failed_phase;
        record.error = std::string(Info(outcome.error).name);
    }
    record.seconds = outcome.seconds;
    record.started = started;
    return record;
}

std::unique_ptr<UnitReport> UnitReport::Open(const std::string& file, const std::string& firmware,
                                             const ImageStore& image, Output& output, int& status,
                                             const std::optional<Job>& job) {
    UnitReportFile::Error error;
    std::unique_ptr<UnitReportFile> report =
        UnitReportFile::Open(file, firmware, image, job, error);
    if (!report) {
        status = output.Fail(error.kind == UnitReportFile::Error::Kind::FirmwareRead
                                 ? ErrorCode::FirmwareOpen
                                 : ErrorCode::OutputWrite,
                             "kestrun-cli: " + error.message);
        return nullptr;
    }
    report->OnLost(
        [&output](const std::string& message) { output.Lost("kestrun-cli: " + message); });
    return std::unique_ptr<UnitReport>(new UnitReport(std::move(report)));
}

bool OpenReport(const std::optional<std::string>& file, const std::string& firmware,
                const ImageStore& image, Output& output, int& status,
                std::unique_ptr<UnitReport>& report, const std::optional<Job>& job) {
    if (!file) {
        return true;
    }
    report = UnitReport::Open(*file, firmware, image, output, status, job);
    return report != nullptr;
}

}  // namespace kestrun::cli
