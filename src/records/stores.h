// SPDX-License-Identifier: Apache-2.0
// The stores behind OpenStore, and the spool: for the records' own sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/record_store.h"

struct sqlite3;

namespace kestrun::records {

// An SQLite database file, created with its schema when missing (its folder too when
// `create_folder`). Refused: a file that is not an SQLite database, one of another program, one
// of a newer schema, one that cannot be written.
std::unique_ptr<RecordStore> OpenSqliteStore(const std::string& file, bool create_folder,
                                             std::string& error);
// The same file to read only; nothing with `error` empty when it does not exist.
std::unique_ptr<RecordStore> OpenSqliteStoreToRead(const std::string& file, std::string& error);
// A PostgreSQL server at `uri` (parsed by ParseDestination); reached at the first call.
std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& uri);

// The records that wait for their destination, oldest first: an SQLite database that many
// programs of this user share.
class Spool {
  public:
    // Creates the file (and its folder) when missing.
    static std::unique_ptr<Spool> Open(const std::string& file, std::string& error);
    // The spool at `file` to read only; nothing, without an error, when there is none.
    static std::unique_ptr<Spool> OpenToRead(const std::string& file, std::string& error);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    const std::string& File() const { return file_; }

    // Appends `record` for `destination` (a record already waiting there is kept once).
    bool Add(const std::string& destination, const UnitRecord& record, std::string& error);
    struct Entry {
        std::int64_t seq = 0;
        UnitRecord record;
    };
    // The oldest record waiting for `destination`; nothing when none waits.
    bool Oldest(const std::string& destination, std::optional<Entry>& entry, std::string& error);
    bool Remove(std::int64_t seq, std::string& error);
    bool Waiting(const std::string& destination, std::int64_t& count, std::string& error);
    bool Read(const std::string& destination, const RecordFilter& filter,
              const std::function<void(const UnitRecord&)>& each, std::string& error);
    bool Backlogs(std::vector<Backlog>& backlog, std::string& error);

  private:
    Spool(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}
    sqlite3* db_;
    const std::string file_;
};

}  // namespace kestrun::records
