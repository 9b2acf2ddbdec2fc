// SPDX-License-Identifier: Apache-2.0
#include "cli/unit_report.h"

#include <cerrno>
#include <system_error>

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
        record.serial = info->Serial;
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

std::unique_ptr<UnitReport> UnitReport::Open(const std::optional<std::string>& file,
                                             const std::string& firmware, const ImageStore& image,
                                             Output& output, int& status,
                                             const std::optional<Job>& job,
                                             records::RecordWriter* records) {
    errno = 0;
    std::optional<FirmwareFacts> facts = FirmwareFactsOf(firmware, image, job);
    if (!facts) {
        status = output.Fail(ErrorCode::FirmwareOpen,
                             "kestrun-cli: cannot read the firmware file again for the report.\n" +
                                 firmware + ": " +
                                 std::generic_category().message(errno != 0 ? errno : EIO));
        return nullptr;
    }
    std::unique_ptr<ReportFile> out;
    if (file) {
        std::string error;
        out = ReportFile::Open(*file, error);
        if (!out) {
            status = output.Fail(ErrorCode::OutputWrite, "kestrun-cli: " + error);
            return nullptr;
        }
    }
    return std::unique_ptr<UnitReport>(
        new UnitReport(std::move(out), std::move(*facts), output, records));
}

UnitReport::~UnitReport() = default;

void UnitReport::Write(const line::RunRecord& record) {
    if (records_ != nullptr) {
        records_->Submit(records::MakeUnitRecord(record, facts_));
    }
    std::string error;
    if (out_ == nullptr || out_->Append(record, facts_, error)) {
        return;
    }
    if (told_.exchange(true)) {
        return;
    }
    output_.Lost("kestrun-cli: cannot write the report file; the runs go on without it.\n" + error);
}

bool OpenReport(const std::optional<std::string>& file, const std::string& firmware,
                const ImageStore& image, Output& output, int& status,
                std::unique_ptr<UnitReport>& report, const std::optional<Job>& job,
                records::RecordWriter* records) {
    if (!file && records == nullptr) {
        return true;
    }
    report = UnitReport::Open(file, firmware, image, output, status, job, records);
    return report != nullptr;
}

}  // namespace kestrun::cli
