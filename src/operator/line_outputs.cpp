// SPDX-License-Identifier: Apache-2.0
#include "operator/line_outputs.h"

#include <cstdio>
#include <utility>

#include "operator/records_notice.h"

namespace kestrun {

bool LineOutputs::Open(const AppOptions& options, Session& session, std::string& error) {
    job_ = options.RunJob;
    records_ = session.Records();
    if (options.Report) {
        report_ = ReportFile::Open(*options.Report, error);
        return report_ != nullptr;
    }
    return true;
}

LineSettings LineOutputs::Settings(const AppOptions& options) {
    LineSettings settings;
    settings.ports = options.Ports;
    settings.job = options.RunJob;
    settings.sinks.push_back(this);
    if (records_ != nullptr) {
        settings.today = [records = records_, job = job_ ? job_->name : std::string{}] {
            records::PortCounts counts;
            std::string error;
            if (!records->CountToday(job, counts, error)) {
                return std::optional<LineCounts>();
            }
            return std::optional(LineCounts{static_cast<int>(counts.total.passed),
                                            static_cast<int>(counts.total.failed)});
        };
    }
    return settings;
}

void LineOutputs::Firmware(const std::string& file, const ImageStore& image) {
    facts_ = FirmwareFactsOf(file, image, job_);
}

void LineOutputs::Write(const line::RunRecord& record) {
    if (!facts_) {
        return;  // the firmware cannot be named: neither a line nor a record
    }
    if (records_ != nullptr) {
        records_->Submit(records::MakeUnitRecord(record, *facts_));
    }
    std::string error;
    if (report_ && !report_->Append(record, *facts_, error) && !told_) {
        told_ = true;
        std::fprintf(stderr,
                     "kestrun: cannot write the report file; the runs go on without it.\n%s\n",
                     error.c_str());
    }
}

LineNotices::LineNotices(Session& session, SessionNotes::Tell notice)
    : session_(session), notes_(session, notice) {
    session.OnRecordsNotice([notice = std::move(notice)](const records::Notice& told) {
        notice(RecordsNoticeText(told, CurrentLanguage()));
    });
}

LineNotices::~LineNotices() {
    session_.OnRecordsNotice({});
}

}  // namespace kestrun
