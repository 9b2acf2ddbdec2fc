// SPDX-License-Identifier: Apache-2.0
// The columns of a record, as both databases and the spool hold them: one table of names and
// types, from which the tables are created, the rows written and read back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/record_store.h"

namespace kestrun::records::schema {

struct Column {
    const char* name;
    const char* sqlite_type;
    const char* postgres_type;
    bool nullable;  // "" is stored as NULL
};

// In the order of the table; the first is the key.
inline constexpr Column kColumns[] = {
    {"run_id", "TEXT", "TEXT", false},
    {"started_at", "TEXT", "TIMESTAMPTZ", false},
    {"host", "TEXT", "TEXT", false},
    {"port", "TEXT", "TEXT", false},
    {"path", "TEXT", "TEXT", false},
    {"usb", "TEXT", "TEXT", false},
    {"serial", "TEXT", "TEXT", true},
    {"firmware", "TEXT", "TEXT", false},
    {"firmware_length", "INTEGER", "BIGINT", false},
    {"firmware_sha256", "TEXT", "TEXT", false},
    {"header_sum", "TEXT", "TEXT", true},
    {"code_sum", "TEXT", "TEXT", true},
    {"ok", "INTEGER", "BOOLEAN", false},
    {"phase", "TEXT", "TEXT", true},
    {"error", "TEXT", "TEXT", true},
    {"seconds", "REAL", "DOUBLE PRECISION", false},
    {"backup", "TEXT", "TEXT", true},
    {"backup_sha256", "TEXT", "TEXT", true},
    {"job", "TEXT", "TEXT", true},
    {"job_sha256", "TEXT", "TEXT", true},
    {"version", "TEXT", "TEXT", false},
};
inline constexpr std::size_t kColumnCount = std::size(kColumns);

inline constexpr const char* kRunsTable = "kestrun_runs";
inline constexpr const char* kVersionTable = "kestrun_schema";
// The index that summaries from a day on use.
inline constexpr const char* kStartedIndex =
    "CREATE INDEX IF NOT EXISTS kestrun_runs_started ON kestrun_runs (started_at);";

using Fields = std::vector<std::optional<std::string>>;

// The record's fields in the order of kColumns, as text; "" as nothing where it may be NULL.
Fields FieldsOf(const UnitRecord& record);
// The record of fields read back (nothing as ""); `ok` from "1", "t" or "true".
UnitRecord RecordOf(const Fields& fields);

// "run_id, started_at, ..." (each name with `prefix` before it).
std::string ColumnList(const std::string& prefix = {});
// The column definitions of a CREATE TABLE for `postgres` or SQLite.
std::string ColumnDefinitions(bool postgres);

// Whether `record` is one that `filter` lets through (for records held outside a database).
bool Passes(const RecordFilter& filter, const UnitRecord& record);

}  // namespace kestrun::records::schema
