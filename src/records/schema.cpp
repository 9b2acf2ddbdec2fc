// SPDX-License-Identifier: Apache-2.0
#include "records/schema.h"

#include <charconv>
#include <cstdlib>

namespace kestrun::records::schema {

namespace {

// Converts a UnitRecord to a row of texts and back, builds the SQL column lists, and tests records
// against a filter. FieldsOf and RecordOf mirror each other by position in kColumns, so adding or
// moving a column means changing all three together. Text makes an empty string NULL where the
// column allows it, and RecordOf reads NULL as an empty string, so nothing is lost on the way.
std::optional<std::string> Text(const std::string& text, bool nullable) {
    if (nullable && text.empty()) {
        return std::nullopt;
    }
    return text;
}

// The shortest text that reads back as `value`.
std::string Number(double value) {
    char text[64];
    // to_chars writes no terminating zero, hence the string is built up to `end`. It ignores the
    // locale, so the decimal sign is a point.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "0";
}

}  // namespace

Fields FieldsOf(const UnitRecord& r) {
    const std::string values[] = {
        r.run_id,
        r.time,
        r.host,
        r.port,
        r.path,
        r.usb,
        r.serial,
        r.firmware,
        std::to_string(r.length),
        r.sha256,
        r.header_sum,
        r.code_sum,
        r.ok ? "1" : "0",
        r.phase,
        r.error,
        Number(r.seconds),
        r.backup,
        r.backup_sha256,
        r.job,
        r.job_sha256,
        r.version,
    };
    // Catches a missing or extra value, but not two swapped ones: the order above has to be
    // checked by eye.
    static_assert(std::size(values) == kColumnCount);
    Fields fields;
    fields.reserve(kColumnCount);
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        fields.push_back(Text(values[i], kColumns[i].nullable));
    }
    return fields;
}

UnitRecord RecordOf(const Fields& fields) {
    // NULL and a row that is too short both read as "": with 20 fields, at(20) gives an empty
    // version.
    const auto at = [&](std::size_t i) -> std::string {
        return i < fields.size() && fields[i] ? *fields[i] : std::string{};
    };
    UnitRecord r;
    // Columns 0 to 7 in order; the rest follow by index, as some need converting.
    std::string* texts[] = {&r.run_id, &r.time, &r.host,   &r.port,
                            &r.path,   &r.usb,  &r.serial, &r.firmware};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        *texts[i] = at(i);
    }
    // Empty or non-numeric text gives 0.
    r.length = std::strtoull(at(8).c_str(), nullptr, 10);
    r.sha256 = at(9);
    r.header_sum = at(10);
    r.code_sum = at(11);
    const std::string ok = at(12);
    // FieldsOf writes "1", while PostgreSQL gives a boolean as "t"; any other text counts as
    // failed.
    r.ok = ok == "1" || ok == "t" || ok == "true";
    r.phase = at(13);
    r.error = at(14);
    r.seconds = std::strtod(at(15).c_str(), nullptr);
    r.backup = at(16);
    r.backup_sha256 = at(17);
    r.job = at(18);
    r.job_sha256 = at(19);
    r.version = at(20);
    return r;
}

std::string ColumnList(const std::string& prefix) {
    std::string list;
    for (const Column& column : kColumns) {
        // The prefix goes before each name: "r." gives "r.x, r.y" for columns x and y.
        list += (list.empty() ? "" : ", ") + prefix + column.name;
    }
    return list;
}

std::string ColumnDefinitions(bool postgres) {
    std::string text;
    for (const Column& column : kColumns) {
        text += text.empty() ? "" : ",\n";
        text += std::string("  ") + column.name + " " +
                (postgres ? column.postgres_type : column.sqlite_type);
        // The loop runs by reference, so comparing addresses finds the first column, the run id,
        // whose key keeps a run from being stored twice.
        if (&column == &kColumns[0]) {
            text += " PRIMARY KEY";
        }
        if (!column.nullable) {
            text += " NOT NULL";
        }
    }
    return text;
}

bool Passes(const RecordFilter& filter, const UnitRecord& record) {
    // Times compare as text. A prefix sorts before the longer times that start with it, so
    // "2026-01-31" lets that whole day through.
    return (filter.since.empty() || record.time >= filter.since) &&
           (filter.job.empty() || record.job == filter.job) &&
           (filter.host.empty() || record.host == filter.host);
}

}  // namespace kestrun::records::schema

namespace kestrun::records {

// Here, since every build has it: the Windows build refuses both kinds of destination alike.
bool IsServerUri(const std::string& value) {
    return value.starts_with("postgresql://") || value.starts_with("postgres://");
}

}  // namespace kestrun::records
