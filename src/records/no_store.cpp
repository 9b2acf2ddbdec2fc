// SPDX-License-Identifier: Apache-2.0
// The Windows build keeps no records: SQLite and libpq are not there. Its programs keep
// --report (JSON lines); --records is refused with that said.
#include "records/record_store.h"

namespace kestrun::records {

namespace {
// Implements the record store's interface for a build without databases: what can fail does so
// with this one message, the default paths are empty, and the writer's remaining calls do nothing.
// Callers thus need no build switches of their own and learn of the refusal through `error`.
constexpr const char* kNoRecords =
    "this build keeps no records (SQLite and PostgreSQL are not part of it); --report FILE "
    "writes a JSON line per finished run";
}  // namespace

class Spool {};

std::string DefaultDatabase() {
    return {};
}

std::string DefaultSpool() {
    return {};
}

// Refuses any value, also the empty one that elsewhere means the default database.
std::optional<Destination> ParseDestination(const std::string&, std::string& error) {
    error = kNoRecords;
    return std::nullopt;
}

std::string StartOfToday() {
    return {};
}

bool RecordStore::Count(const RecordFilter&, PortCounts&, std::string& error) {
    error = kNoRecords;
    return false;
}

std::unique_ptr<RecordStore> OpenStore(const Destination&, std::string& error) {
    error = kNoRecords;
    return nullptr;
}

std::unique_ptr<RecordStore> OpenStoreToRead(const Destination&, std::string& error) {
    error = kNoRecords;
    return nullptr;
}

bool ReadBacklog(const std::string&, std::vector<Backlog>&, std::string& error) {
    error = kNoRecords;
    return false;
}

// Never yields a writer, so callers must cope with null; the members below are still defined so
// that code calling them links.
std::unique_ptr<RecordWriter> RecordWriter::Open(const Destination&, Options, std::string& error) {
    error = kNoRecords;
    return nullptr;
}

RecordWriter::~RecordWriter() = default;

// The record is taken by value and dropped.
void RecordWriter::Submit(UnitRecord) {}

void RecordWriter::Flush() {}

bool RecordWriter::CountToday(const std::string&, PortCounts&, std::string& error) {
    error = kNoRecords;
    return false;
}

}  // namespace kestrun::records
