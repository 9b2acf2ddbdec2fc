// SPDX-License-Identifier: Apache-2.0
// The SQLite database of records, and the spool, which is one too.
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "records/schema.h"
#include "records/stores.h"
#include "text/utf8_path.h"

namespace kestrun::records {

namespace {

// How long a database that another program is writing is waited for.
constexpr int kBusyMilliseconds = 5000;

// SQLite opens whatever the path names: a FIFO would hold the program up until a writer came,
// a device or folder gives a misleading error. Only a regular file (through links) or nothing.
bool RegularOrAbsent(const std::string& file, std::string& error) {
    std::error_code ec;
    // Links are followed, so a link to a regular file passes. The overload taking `ec` does not
    // throw: a missing file comes back as the type not_found, which lets the caller go on to
    // create it.
    const std::filesystem::file_status status = std::filesystem::status(PathFromUtf8(file), ec);
    if (status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::regular) {
        return true;
    }
    error = status.type() == std::filesystem::file_type::directory
                ? "it is a folder, not a database file"
                : "it is not a regular file";
    return false;
}

// A failed sqlite3_open_v2 still hands back a handle that carries the message, except when it
// could not allocate one; only then is `db` null.
std::string ErrorOf(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// Owns one prepared statement and finalizes it at the end of its scope. A failed prepare does not
// throw: callers test ok() and take the message from Error(), which reads the connection's latest
// error and so has to be asked before another call on the same connection replaces it.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    std::string Error() const { return ErrorOf(db_); }

    // SQLITE_TRANSIENT makes SQLite copy the text during the call. Write depends on it: the fields
    // it binds are a temporary that is gone before Step runs. Numbers are bound as text too, and
    // the column's declared type converts them, so "42" for an INTEGER column is stored as the
    // integer 42.
    void Bind(int index, const std::optional<std::string>& text) {
        if (text) {
            sqlite3_bind_text(statement_, index, text->c_str(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(statement_, index);
        }
    }
    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    // Parameters in SQLite count from 1, while the fields count from 0: with `first` 2, field 0
    // goes to ?2 and field 20 to ?22.
    void BindFields(int first, const schema::Fields& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            Bind(first + static_cast<int>(i), fields[i]);
        }
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return sqlite3_step(statement_); }
    // sqlite3_reset leaves the bound values in place, so they are cleared as well; otherwise a
    // value of the last record could carry over into the next run of the statement.
    void Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    std::optional<std::string> Text(int column) {
        // The text is asked for before its size, because sqlite3_column_text may convert the value
        // and sqlite3_column_bytes then gives the length of the converted form. The pointer
        // belongs to SQLite and is valid only until the next step or conversion, hence the copy.
        const unsigned char* text = sqlite3_column_text(statement_, column);
        if (text == nullptr) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    std::int64_t Int(int column) { return sqlite3_column_int64(statement_, column); }
    // Reads kColumnCount result columns starting at `first`, so the SELECT must list them in the
    // order of ColumnList. Result columns count from 0: Oldest passes 1 because seq stands in
    // front.
    schema::Fields Fields(int first) {
        schema::Fields fields;
        for (std::size_t i = 0; i < schema::kColumnCount; ++i) {
            fields.push_back(Text(first + static_cast<int>(i)));
        }
        return fields;
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Runs several statements in one string and stops at the first that fails. A transaction begun in
// that string then stays open, and the caller has to roll it back.
bool Exec(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) {
        return true;
    }
    // SQLite allocated the message, so it is copied into `error` before sqlite3_free releases it;
    // freeing null does nothing.
    error = message != nullptr ? message : ErrorOf(db);
    sqlite3_free(message);
    return false;
}

// Opens `file` for writing (creating it), refusing what is not a database of ours. `table` and
// `definitions` are the table of this kind of database, `extra` what else is created with it.
sqlite3* OpenDatabase(const std::string& file, bool create_folder, const std::string& table,
                      const std::string& definitions, const std::string& extra,
                      std::string& error) {
    const std::filesystem::path path = PathFromUtf8(file);
    std::error_code ec;
    // A failure to create the folder is not reported here: it shows when SQLite cannot create the
    // file in it, and that error reaches the user.
    if (create_folder && path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    if (!RegularOrAbsent(file, error)) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // The message is read while the handle still exists, and the handle is closed even though
        // opening failed, since SQLite allocates it in that case too.
        error = "cannot open or create it: " + ErrorOf(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Closes the connection on every later refusal. The statements declared below may still be
    // alive then; sqlite3_close_v2 allows that and puts off the real close until the last of them
    // is finalized, where sqlite3_close would refuse with SQLITE_BUSY.
    const auto fail = [&](std::string reason) -> sqlite3* {
        error = std::move(reason);
        sqlite3_close_v2(db);
        return nullptr;
    };
    // Set before the first query, so that the reads and the BEGIN IMMEDIATE below wait for another
    // program's lock instead of failing at once.
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    // SQLite falls back to read-only access when the system denies writing, and opening still
    // succeeds, so this has to be asked separately.
    if (sqlite3_db_readonly(db, "main") == 1) {
        return fail("cannot write it: the file is read-only");
    }
    // What is in it: nothing yet, or our tables.
    Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    // Opening does not read the file's content. Preparing a query is the first thing that needs
    // it, so a file of another format is noticed here or at the first step below.
    if (!tables.ok()) {
        return fail(sqlite3_errcode(db) == SQLITE_NOTADB ? "it is not an SQLite database"
                                                         : "cannot read it: " + ErrorOf(db));
    }
    bool any = false;
    bool ours = false;
    for (int step; (step = tables.Step()) != SQLITE_DONE;) {
        if (step != SQLITE_ROW) {
            return fail(step == SQLITE_NOTADB ? "it is not an SQLite database"
                                              : "cannot read it: " + ErrorOf(db));
        }
        any = true;
        // One match is enough, because other tables stand beside it, such as the sqlite_sequence
        // that SQLite adds for the spool's AUTOINCREMENT. A new or empty file has no tables,
        // leaves `any` false and is accepted.
        ours = ours || tables.Text(0) == std::string(schema::kVersionTable);
    }
    if (any && !ours) {
        return fail("it is an SQLite database of another program (it has no " +
                    std::string(schema::kVersionTable) + " table)");
    }
    std::string reason;
    // BEGIN IMMEDIATE takes the write lock at once, so two programs opening a new file together
    // create the tables one after the other. The version row is inserted only into an empty
    // version table: an existing database keeps its number, which the check below compares. The
    // transaction is left open for that check.
    const std::string create =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS " +
        std::string(schema::kVersionTable) +
        " (version INTEGER NOT NULL);"
        "INSERT INTO " +
        schema::kVersionTable + " (version) SELECT " + std::to_string(kSchemaVersion) +
        " WHERE NOT EXISTS (SELECT 1 FROM " + schema::kVersionTable +
        ");"
        "CREATE TABLE IF NOT EXISTS " +
        table + " (\n" + definitions + ");" + extra;
    if (!Exec(db, create, reason)) {
        // The rollback writes its own message to `error`, not to `reason`, so the cause of the
        // failure survives; fail() then overwrites `error` with it.
        Exec(db, "ROLLBACK", error);
        return fail("cannot write it: " + reason);
    }
    Statement version(db, "SELECT MAX(version) FROM " + std::string(schema::kVersionTable));
    const std::int64_t found = version.ok() && version.Step() == SQLITE_ROW ? version.Int(0) : 0;
    // Checked before COMMIT, so that refusing a database of a newer schema also undoes whatever
    // the statements above created in it.
    if (found > kSchemaVersion) {
        Exec(db, "ROLLBACK", reason);
        return fail("it holds records of a newer schema (version " + std::to_string(found) +
                    ") than this program writes (" + std::to_string(kSchemaVersion) + ")");
    }
    if (!Exec(db, "COMMIT", reason)) {
        Exec(db, "ROLLBACK", error);
        return fail("cannot write it: " + reason);
    }
    return db;
}

// Numbered parameters joined by commas: first 2 and count 3 give "?2, ?3, ?4". The count must
// match the columns listed in the INSERT.
std::string Placeholders(int first, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "?" : ", ?") + std::to_string(first + static_cast<int>(i));
    }
    return text;
}

// " WHERE ..." for `filter`, its values bound from ?100 on (see BindFilter).
std::string WhereOf(const RecordFilter& filter, const std::string& first_condition = {}) {
    std::string where = first_condition;
    // The first condition present goes in bare and later ones after " AND ". With "destination =
    // ?1" as first condition and only a job in the filter, the result is " WHERE destination = ?1
    // AND job = ?101".
    const auto add = [&](bool given, const char* condition) {
        if (given) {
            where += (where.empty() ? "" : " AND ") + std::string(condition);
        }
    };
    // Compares text, which agrees with the order in time because the times are written by UtcTime
    // in UTC with fixed widths. A day such as "2026-01-31" sorts before every time on that day, so
    // the whole day is included.
    add(!filter.since.empty(), "started_at >= ?100");
    add(!filter.job.empty(), "job = ?101");
    add(!filter.host.empty(), "host = ?102");
    return where.empty() ? std::string{} : " WHERE " + where;
}

// Uses the same test for emptiness as WhereOf, so a value is bound exactly when its parameter
// occurs in the statement. The numbers from 100 on stay clear of ?1, the spool's destination. A
// new condition needs its entry in both functions.
void BindFilter(Statement& statement, const RecordFilter& filter) {
    const std::pair<int, const std::string*> values[] = {
        {100, &filter.since}, {101, &filter.job}, {102, &filter.host}};
    for (const auto& [index, text] : values) {
        if (!text->empty()) {
            statement.Bind(index, *text);
        }
    }
}

// Owns the connection and one INSERT, prepared once and reused for every Write. The same class
// serves a connection opened to read only, where Read is the method of use.
class SqliteStore final : public RecordStore {
  public:
    SqliteStore(sqlite3* db, std::string file)
        : db_(db),
          file_(std::move(file)),
          insert_(std::make_unique<Statement>(db, "INSERT INTO " + std::string(schema::kRunsTable) +
                                                      " (" + schema::ColumnList() + ") VALUES (" +
                                                      Placeholders(1, schema::kColumnCount) +
                                                      ") ON CONFLICT (run_id) DO NOTHING")) {}
    ~SqliteStore() override {
        // Members are destroyed after the destructor's body, so the statement is finalized here by
        // hand; the connection then has nothing outstanding when it is closed.
        insert_.reset();
        sqlite3_close_v2(db_);
    }

    bool Write(const UnitRecord& record, std::string& error) override {
        if (!insert_->ok()) {
            error = insert_->Error();
            return false;
        }
        insert_->BindFields(1, schema::FieldsOf(record));
        const int step = insert_->Step();
        // Reset runs on failure too, so that one refused record does not leave the shared
        // statement unusable for the next; the result was kept in `step` beforehand.
        insert_->Reset();
        if (step != SQLITE_DONE) {
            error = ErrorOf(db_);
            return false;
        }
        return true;
    }

    // Hands over rows one at a time while the query is still running. When a step fails midway,
    // `each` has already had the earlier rows although the result is false. Run id breaks ties
    // between equal start times, which keeps the order stable.
    bool Read(const RecordFilter& filter, const std::function<void(const UnitRecord&)>& each,
              std::string& error) override {
        Statement select(db_, "SELECT " + schema::ColumnList() + " FROM " + schema::kRunsTable +
                                  WhereOf(filter) + " ORDER BY started_at, run_id");
        if (!select.ok()) {
            error = select.Error();
            return false;
        }
        BindFilter(select, filter);
        for (int step; (step = select.Step()) != SQLITE_DONE;) {
            if (step != SQLITE_ROW) {
                error = ErrorOf(db_);
                return false;
            }
            each(schema::RecordOf(select.Fields(0)));
        }
        return true;
    }

  private:
    sqlite3* db_;
    const std::string file_;
    std::unique_ptr<Statement> insert_;
};

// An existing database opened to read (nothing, without an error, when there is none); an error
// of SQLite's after `prefix`.
sqlite3* OpenToReadOnly(const std::string& file, const std::string& prefix, std::string& error) {
    std::error_code ec;
    // A missing file returns with `error` untouched, whereas a folder or device gets its message
    // from RegularOrAbsent; callers tell "none" from "refused" by that.
    if (!std::filesystem::exists(PathFromUtf8(file), ec) || !RegularOrAbsent(file, error)) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = prefix + ErrorOf(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    return db;
}

}  // namespace

std::unique_ptr<RecordStore> OpenSqliteStore(const std::string& file, bool create_folder,
                                             std::string& error) {
    sqlite3* db = OpenDatabase(file, create_folder, schema::kRunsTable,
                               schema::ColumnDefinitions(false), schema::kStartedIndex, error);
    if (db == nullptr) {
        return nullptr;
    }
    return std::make_unique<SqliteStore>(db, file);
}

std::unique_ptr<RecordStore> OpenSqliteStoreToRead(const std::string& file, std::string& error) {
    sqlite3* db = OpenToReadOnly(file, "cannot open it: ", error);
    if (db == nullptr) {
        return nullptr;
    }
    Statement version(db, "SELECT MAX(version) FROM " + std::string(schema::kVersionTable));
    // MAX without GROUP BY yields a row even for an empty table, so failure here means that the
    // table is missing or the file cannot be read. The message is chosen before the close, while
    // the handle still has its error code.
    if (!version.ok() || version.Step() != SQLITE_ROW) {
        error = sqlite3_errcode(db) == SQLITE_NOTADB ? "it is not an SQLite database"
                                                     : "it holds no records of this program";
        sqlite3_close_v2(db);
        return nullptr;
    }
    // An older or equal version is read as it is; nothing is created or changed, since the
    // connection is read-only.
    if (version.Int(0) > kSchemaVersion) {
        error = "it holds records of a newer schema (version " + std::to_string(version.Int(0)) +
                ") than this program reads (" + std::to_string(kSchemaVersion) + ")";
        sqlite3_close_v2(db);
        return nullptr;
    }
    return std::make_unique<SqliteStore>(db, file);
}

// The spool's table: the destination and the order of arrival before the record's columns.
std::unique_ptr<Spool> Spool::Open(const std::string& file, std::string& error) {
    // AUTOINCREMENT keeps SQLite from giving the number of a deleted row to a later one, so a seq
    // obtained from Oldest cannot come to mean another record before Remove is called.
    std::string definitions =
        "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n  destination TEXT NOT NULL";
    for (const schema::Column& column : schema::kColumns) {
        definitions += std::string(",\n  ") + column.name + " " + column.sqlite_type +
                       (column.nullable ? "" : " NOT NULL");
    }
    // Unique as a pair: one run may wait for two destinations at once, but only once for each. The
    // conflict clause in Add names these same two columns and needs this constraint to exist.
    definitions += ",\n  UNIQUE (destination, run_id)";
    sqlite3* db = OpenDatabase(file, true, "kestrun_spool", definitions, "", error);
    if (db == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Spool>(new Spool(db, file));
}

// No table is looked at here, so a file without the spool's table still opens; Backlogs treats
// that case as an empty spool.
std::unique_ptr<Spool> Spool::OpenToRead(const std::string& file, std::string& error) {
    sqlite3* db = OpenToReadOnly(file, "", error);
    if (db == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Spool>(new Spool(db, file));
}

Spool::~Spool() {
    sqlite3_close_v2(db_);
}

// The destination takes ?1 and the record's columns start at ?2, in step with Placeholders and
// BindFields. A record already waiting for this destination keeps its row and its place in the
// order, and the call still returns true.
bool Spool::Add(const std::string& destination, const UnitRecord& record, std::string& error) {
    Statement insert(db_, "INSERT INTO kestrun_spool (destination, " + schema::ColumnList() +
                              ") VALUES (?1, " + Placeholders(2, schema::kColumnCount) +
                              ") ON CONFLICT (destination, run_id) DO NOTHING");
    if (!insert.ok()) {
        error = insert.Error();
        return false;
    }
    insert.Bind(1, destination);
    insert.BindFields(2, schema::FieldsOf(record));
    if (insert.Step() != SQLITE_DONE) {
        error = insert.Error();
        return false;
    }
    return true;
}

// Looks without taking: the row stays until Remove is called with its seq, so a delivery
// interrupted in between leaves the record waiting. An empty `entry` with a true result means that
// nothing waits; false means the query failed.
bool Spool::Oldest(const std::string& destination, std::optional<Entry>& entry,
                   std::string& error) {
    entry.reset();
    Statement select(db_, "SELECT seq, " + schema::ColumnList() +
                              " FROM kestrun_spool WHERE destination = ?1 ORDER BY seq LIMIT 1");
    if (!select.ok()) {
        error = select.Error();
        return false;
    }
    select.Bind(1, destination);
    const int step = select.Step();
    if (step == SQLITE_ROW) {
        entry = Entry{select.Int(0), schema::RecordOf(select.Fields(1))};
    } else if (step != SQLITE_DONE) {
        error = select.Error();
        return false;
    }
    return true;
}

// Deleting a seq that is no longer there also ends in SQLITE_DONE and counts as success, as when
// another program sharing the spool removed it first.
bool Spool::Remove(std::int64_t seq, std::string& error) {
    Statement remove(db_, "DELETE FROM kestrun_spool WHERE seq = ?1");
    remove.Bind(1, seq);
    if (!remove.ok() || remove.Step() != SQLITE_DONE) {
        error = remove.Error();
        return false;
    }
    return true;
}

bool Spool::Waiting(const std::string& destination, std::int64_t& count, std::string& error) {
    Statement select(db_, "SELECT COUNT(*) FROM kestrun_spool WHERE destination = ?1");
    select.Bind(1, destination);
    // COUNT yields one row even when nothing matches, so anything other than SQLITE_ROW is an
    // error and a count of 0 is an ordinary answer.
    if (!select.ok() || select.Step() != SQLITE_ROW) {
        error = select.Error();
        return false;
    }
    count = select.Int(0);
    return true;
}

// Goes by seq, the order of arrival, and not by start time as the record store's Read does. As
// there, `each` may have had some rows before a failure is returned.
bool Spool::Read(const std::string& destination, const RecordFilter& filter,
                 const std::function<void(const UnitRecord&)>& each, std::string& error) {
    Statement select(db_, "SELECT " + schema::ColumnList() + " FROM kestrun_spool" +
                              WhereOf(filter, "destination = ?1") + " ORDER BY seq");
    if (!select.ok()) {
        error = select.Error();
        return false;
    }
    select.Bind(1, destination);
    BindFilter(select, filter);
    for (int step; (step = select.Step()) != SQLITE_DONE;) {
        if (step != SQLITE_ROW) {
            error = select.Error();
            return false;
        }
        each(schema::RecordOf(select.Fields(0)));
    }
    return true;
}

// One entry for each destination, with its count and earliest start time, and the destination
// holding the oldest waiting row first. Entries are appended, so what the caller already had in
// `backlog` stays.
bool Spool::Backlogs(std::vector<Backlog>& backlog, std::string& error) {
    Statement select(db_,
                     "SELECT destination, COUNT(*), MIN(started_at) FROM kestrun_spool GROUP BY "
                     "destination ORDER BY MIN(seq)");
    // SQLite reports a missing table with its general error code, so only the message tells this
    // case from others. It leaves `backlog` as it was and counts as success.
    if (!select.ok()) {
        // A spool that has never held a record may have no table yet.
        if (std::string(select.Error()).find("no such table") != std::string::npos) {
            return true;
        }
        error = select.Error();
        return false;
    }
    for (int step; (step = select.Step()) != SQLITE_DONE;) {
        if (step != SQLITE_ROW) {
            error = select.Error();
            return false;
        }
        backlog.push_back(
            {select.Text(0).value_or(""), select.Int(1), select.Text(2).value_or("")});
    }
    return true;
}

}  // namespace kestrun::records
