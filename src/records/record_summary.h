// SPDX-License-Identifier: Apache-2.0
// What `kestrun-cli records` makes of the records: a summary per day, job (or firmware),
// station and port, and the records themselves as CSV or JSON lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "records/record_store.h"
#include "records/unit_record.h"

namespace kestrun::records {

struct SummaryRow {
    std::string day;       // "2026-01-31" (UTC)
    std::string firmware;  // the job's name, else the firmware file's, with its SHA-256's start
    std::string host;
    std::string port;
    Counts counts;
    // The phases that failed, most failures first (ties by name), with their failures.
    std::vector<std::pair<std::string, std::int64_t>> failed_phases;

    double Yield() const { return counts.units == 0 ? 0.0 : 100.0 * counts.passed / counts.units; }
};

class Summary {
  public:
    void Add(const UnitRecord& record);
    // In the order of day, firmware, host and port.
    std::vector<SummaryRow> Rows() const;

  private:
    struct Group {
        Counts counts;
        std::map<std::string, std::int64_t> phases;
    };
    std::map<std::tuple<std::string, std::string, std::string, std::string>, Group> groups_;
};

// The summary as a table for people, a line per row under a heading line.
std::string SummaryTable(const std::vector<SummaryRow>& rows);

// The heading line of the CSV export: the columns of the records' table, comma-separated.
std::string CsvHeading();
// A record as a CSV line (RFC 4180: fields holding a comma, quote or line break are quoted);
// NULL as an empty field; ends in "\r\n".
std::string CsvLine(const UnitRecord& record);
// A record as one JSON object on a line: the columns' names, NULL as null.
std::string JsonLine(const UnitRecord& record);

}  // namespace kestrun::records
