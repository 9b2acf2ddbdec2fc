// SPDX-License-Identifier: Apache-2.0
#include "records/record_summary.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "records/schema.h"

namespace kestrun::records {

// Groups finished runs by day, job or firmware, host and port, and turns the groups or single
// records into text. Add fills the map of groups, Rows flattens it in key order, and SummaryTable
// lays the rows out in padded columns. CsvHeading, CsvLine and JsonLine work without that map:
// they take the names and order of the fields from schema::kColumns and FieldsOf, which must stay
// in step or values land under the wrong heading.
void Summary::Add(const UnitRecord& record) {
    // The start of the hash is part of the key, so two firmware images run under the same job or
    // file name are counted apart.
    const std::string what = (record.job.empty() ? record.firmware : record.job) + " (" +
                             record.sha256.substr(0, 12) + ")";
    // The first record with a key creates its group with zero counts. The first ten characters of
    // the time are its UTC date.
    Group& group = groups_[{record.time.substr(0, 10), what, record.host, record.port}];
    ++group.counts.units;
    if (record.ok) {
        ++group.counts.passed;
    } else {
        ++group.counts.failed;
        // A failure without a phase goes under "survey", so the failures per phase add up to
        // counts.failed.
        ++group.phases[record.phase.empty() ? "survey" : record.phase];
    }
}

std::vector<SummaryRow> Summary::Rows() const {
    std::vector<SummaryRow> rows;
    for (const auto& [key, group] : groups_) {
        SummaryRow row{std::get<0>(key), std::get<1>(key),
                       std::get<2>(key), std::get<3>(key),
                       group.counts,     {group.phases.begin(), group.phases.end()}};
        // The map hands the phases over sorted by name and a stable sort keeps that order among
        // equals: a 2, b 5, c 2 becomes b 5, a 2, c 2.
        std::stable_sort(row.failed_phases.begin(), row.failed_phases.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string SummaryTable(const std::vector<SummaryRow>& rows) {
    std::vector<std::vector<std::string>> cells = {{"day", "job/firmware", "station", "port",
                                                    "units", "passed", "failed", "yield",
                                                    "failed most"}};
    for (const SummaryRow& row : rows) {
        char yield[16];
        std::snprintf(yield, sizeof yield, "%.1f%%", row.Yield());
        std::string phases;
        // Three phases at most, to keep the last column short.
        for (std::size_t i = 0; i < row.failed_phases.size() && i < 3; ++i) {
            phases += (i == 0 ? "" : ", ") + row.failed_phases[i].first + " " +
                      std::to_string(row.failed_phases[i].second);
        }
        cells.push_back({row.day, row.firmware, row.host.empty() ? "-" : row.host, row.port,
                         std::to_string(row.counts.units), std::to_string(row.counts.passed),
                         std::to_string(row.counts.failed), yield, phases.empty() ? "-" : phases});
    }
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    std::string text;
    for (const auto& line : cells) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            // Two spaces part the columns: a 4-byte cell in a column 7 wide gets 5. The last cell
            // is not padded, so lines do not end in spaces.
            if (i + 1 < line.size()) {
                out += std::string(widths[i] - line[i].size() + 2, ' ');
            }
        }
        text += out + "\n";
    }
    return text;
}

std::string CsvHeading() {
    std::string heading;
    for (const schema::Column& column : schema::kColumns) {
        heading += (heading.empty() ? "" : ",") + std::string(column.name);
    }
    return heading + "\r\n";
}

std::string CsvLine(const UnitRecord& record) {
    std::string line;
    bool first = true;
    for (const auto& field : schema::FieldsOf(record)) {
        // A flag, not line.empty(), tells the first field: an empty first field leaves the line
        // empty, yet the next one still needs its comma.
        line += first ? "" : ",";
        first = false;
        if (!field) {
            continue;
        }
        if (field->find_first_of(",\"\r\n") == std::string::npos) {
            line += *field;
            continue;
        }
        // Quotes inside are doubled, so a"b,c is written as "a""b,c".
        line += '"';
        for (const char c : *field) {
            line += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        line += '"';
    }
    return line + "\r\n";
}

std::string JsonLine(const UnitRecord& record) {
    const schema::Fields fields = schema::FieldsOf(record);
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < schema::kColumnCount; ++i) {
        const std::string name = schema::kColumns[i].name;
        // These three are taken from the record itself, since FieldsOf holds them as text and JSON
        // should carry a boolean and numbers.
        if (name == "ok") {
            object[name] = record.ok;
        } else if (name == "firmware_length") {
            object[name] = record.length;
        } else if (name == "seconds") {
            object[name] = record.seconds;
        } else if (fields[i]) {
            object[name] = *fields[i];
        } else {
            object[name] = nullptr;
        }
    }
    // An indent of -1 keeps the object on one line. Bytes that are not valid UTF-8 are replaced,
    // where the default handler would throw and end the export.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kestrun::records
