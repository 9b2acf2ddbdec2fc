// SPDX-License-Identifier: Apache-2.0
// `kestrun-cli records [DEST]`: the summary of the records of finished runs (per day, job or
// firmware, station and port), their export as CSV or JSON lines, and what waits in the spool.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/output.h"
#include "records/record_store.h"
#include "records/record_summary.h"

namespace kestrun::cli {

namespace {

// "2026-01-31", or a UTC time from it on: "2026-01-31T12:34", "...:56", "...:56.789", each with
// or without its "Z".
bool IsSince(const std::string& text) {
    static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
    std::string body = text;
    if (body.size() > 10 && body.back() == 'Z') {
        body.pop_back();
    }
    const std::size_t sizes[] = {10, 16, 19, 21, 22, 23};
    bool sized = false;
    for (const std::size_t size : sizes) {
        sized = sized || body.size() == size;
    }
    if (!sized) {
        return false;
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(body[i])) != 0;
        if (shape[i] == 'd' ? !digit : body[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// stdout, written in large pieces; false once a write failed.
class Stdout {
  public:
    bool Add(const std::string& text) {
        pending_ += text;
        return pending_.size() < (1u << 16) || Flush();
    }
    bool Flush() {
        ok_ = ok_ && std::fwrite(pending_.data(), 1, pending_.size(), stdout) == pending_.size();
        pending_.clear();
        ok_ = ok_ && std::fflush(stdout) == 0;
        return ok_;
    }

  private:
    std::string pending_;
    bool ok_ = true;
};

int ShowBacklog(Output& output) {
    const std::string spool = records::DefaultSpool();
    std::vector<records::Backlog> backlog;
    std::string error;
    if (!records::ReadBacklog(spool, backlog, error)) {
        return output.Fail(ErrorCode::OutputWrite, "kestrun-cli: cannot read the spool: " + error);
    }
    Stdout out;
    if (backlog.empty()) {
        out.Add("No records wait in the spool (" + spool + ").\n");
    }
    for (const records::Backlog& b : backlog) {
        out.Add(std::to_string(b.records) + (b.records == 1 ? " record waits" : " records wait") +
                " for " + b.destination + " (the oldest from " + b.oldest + ").\n");
    }
    if (!backlog.empty()) {
        out.Add("The spool: " + spool + "\n");
    }
    if (!out.Flush()) {
        return output.Fail(ErrorCode::OutputLost, "kestrun-cli: cannot write to stdout");
    }
    return kExitOk;
}

}  // namespace

int RunRecords(const RecordsOptions& options, Output& output) {
    if (options.status) {
        return ShowBacklog(output);
    }
    if (!options.since.empty() && !IsSince(options.since)) {
        return output.Fail(ErrorCode::BadValue,
                           "--since: '" + options.since +
                               "' is not a day (2026-01-31) or a UTC time (2026-01-31T08:00Z)");
    }
    std::string error;
    const std::optional<records::Destination> destination =
        records::ParseDestination(options.destination, error);
    if (!destination) {
        return output.Fail(ErrorCode::Usage, "kestrun-cli: cannot read the records: " + error);
    }
    const std::unique_ptr<records::RecordStore> store =
        records::OpenStoreToRead(*destination, error);
    if (!store && !error.empty()) {
        return output.Fail(ErrorCode::OutputWrite,
                           "kestrun-cli: cannot read the records: " + error);
    }
    records::RecordFilter filter;
    filter.since = options.since;
    filter.job = options.job;
    Stdout out;
    records::Summary summary;
    std::size_t count = 0;
    bool written = true;
    if (options.csv) {
        written = out.Add(records::CsvHeading());
    }
    if (store && !store->Read(
                     filter,
                     [&](const records::UnitRecord& record) {
                         ++count;
                         if (options.csv) {
                             written = out.Add(records::CsvLine(record)) && written;
                         } else if (options.json) {
                             written = out.Add(records::JsonLine(record)) && written;
                         } else {
                             summary.Add(record);
                         }
                     },
                     error)) {
        return output.Fail(ErrorCode::OutputWrite, "kestrun-cli: cannot read the records: " +
                                                       destination->Shown() + ": " + error);
    }
    if (!options.csv && !options.json) {
        if (count == 0) {
            output.Note("No records in " + destination->Shown() + ".");
        } else {
            written = out.Add(records::SummaryTable(summary.Rows()));
        }
    }
    if (!out.Flush() || !written) {
        return output.Fail(ErrorCode::OutputLost, "kestrun-cli: cannot write to stdout");
    }
    return kExitOk;
}

}  // namespace kestrun::cli
