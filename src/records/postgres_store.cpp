// SPDX-License-Identifier: Apache-2.0
// A factory's PostgreSQL server (libpq): reached when first written to or read, and again after
// the connection broke.
#include <libpq-fe.h>

#include "records/schema.h"
#include "records/stores.h"

namespace kestrun::records {

namespace {

// Which of the servers' sessions may create the tables at a time (pg_advisory_xact_lock).
constexpr const char* kSchemaLock = "7402195613";

// libpq's message on one line.
std::string Trimmed(const std::string& message) {
    // A line break and the tabs or spaces that indent the next line become one space, and trailing
    // spaces go: "ERROR: a\n\tb\n" turns into "ERROR: a b".
    std::string text;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\n') {
            text += message[i];
            continue;
        }
        while (i + 1 < message.size() && (message[i + 1] == '\t' || message[i + 1] == ' ')) {
            ++i;
        }
        text += ' ';
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The time as the records write it: "2026-01-31T12:34:56.789Z".
constexpr const char* kStartedText =
    "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// Keeps one connection, made by Connect on first use and closed by Drop. Write goes through Run,
// which can reconnect and repeat the statement; Read sends its query itself and does not repeat
// it. Both use the same `conn_`, and libpq does not allow two threads to use a connection at once,
// so calls must not overlap.
class PostgresStore final : public RecordStore {
  public:
    explicit PostgresStore(std::string uri) : uri_(std::move(uri)) {}
    ~PostgresStore() override { Drop(); }

    bool Write(const UnitRecord& record, std::string& error) override {
        // `values` points into these strings, so `fields` must live until Run has returned.
        const schema::Fields fields = schema::FieldsOf(record);
        std::vector<const char*> values;
        for (const auto& field : fields) {
            // A null pointer is how libpq is told SQL NULL, which keeps an absent field apart from
            // an empty one.
            values.push_back(field ? field->c_str() : nullptr);
        }
        std::string sql = "INSERT INTO " + std::string(schema::kRunsTable) + " (" +
                          schema::ColumnList() + ") VALUES (";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
        }
        // Makes writing a record twice harmless: if the connection broke after the server stored
        // the row but before it answered, the repeated insert changes nothing and still counts as
        // success.
        sql += ") ON CONFLICT (run_id) DO NOTHING";
        return Run(sql, values, PGRES_COMMAND_OK, error) != nullptr;
    }

    bool Read(const RecordFilter& filter, const std::function<void(const UnitRecord&)>& each,
              std::string& error) override {
        std::string columns = schema::ColumnList();
        // Replaces the column in its place, so the order that RecordOf relies on stays. The list
        // must contain "started_at": without it find would return npos and replace would throw.
        columns.replace(columns.find("started_at"), std::string("started_at").size(), kStartedText);
        std::string where;
        std::vector<const char*> values;
        // An empty filter value adds no condition. The parameter number is taken after the push,
        // so it fits whichever filters are set: with only job and host given the clause is " WHERE
        // job = $1 AND host = $2". The pointers refer to strings of `filter`, which outlives the
        // query.
        const auto add = [&](const std::string& value, const char* condition) {
            if (!value.empty()) {
                values.push_back(value.c_str());
                where += (where.empty() ? " WHERE " : " AND ") + std::string(condition) + "$" +
                         std::to_string(values.size());
            }
        };
        add(filter.since, "started_at >= ");
        add(filter.job, "job = ");
        add(filter.host, "host = ");
        // Row by row, so that a factory's millions of rows never stand in memory at once.
        const std::string sql = "SELECT " + columns + " FROM " + schema::kRunsTable + where +
                                " ORDER BY started_at, run_id";
        if (!Connect(error)) {
            return false;
        }
        // A connection that broke unnoticed since its last use shows up here or in the results
        // below, and this read then fails.
        if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0) == 0) {
            error = Trimmed(PQerrorMessage(conn_));
            Drop();
            return false;
        }
        // Has to come after the query is sent and before its first result is fetched; otherwise
        // libpq gathers the whole answer first.
        PQsetSingleRowMode(conn_);
        bool ok = true;
        // Runs until libpq returns null, also after an error, because the connection takes no new
        // command while results are outstanding.
        while (PGresult* next = PQgetResult(conn_)) {
            const Result result(next);
            const ExecStatusType status = PQresultStatus(next);
            if (status == PGRES_SINGLE_TUPLE) {
                schema::Fields fields;
                for (int column = 0; column < static_cast<int>(schema::kColumnCount); ++column) {
                    // PQgetvalue gives an empty string for NULL too, so NULL has to be asked for
                    // separately.
                    if (PQgetisnull(next, 0, column)) {
                        fields.emplace_back();
                    } else {
                        fields.emplace_back(PQgetvalue(next, 0, column));
                    }
                }
                // Rows reach `each` as they arrive, so it may already have seen some when the read
                // later fails and returns false.
                each(schema::RecordOf(fields));
            } else if (status != PGRES_TUPLES_OK) {
                error = Trimmed(PQresultErrorMessage(next));
                ok = false;
            }
        }
        return ok;
    }

  private:
    void Drop() {
        if (conn_ != nullptr) {
            PQfinish(conn_);
            conn_ = nullptr;
        }
    }

    bool Connect(std::string& error) {
        // PQstatus tells only what libpq last saw and does not ask the server. A connection lost
        // since then still passes here, which is why Run has its second attempt.
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
            return true;
        }
        Drop();
        // The URI's own settings come last and so win over these defaults.
        const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {"5", "kestrun", uri_.c_str(), nullptr};
        // The 1 makes libpq expand the "dbname" value as a connection string, so the whole URI can
        // be passed there.
        conn_ = PQconnectdbParams(keywords, values, 1);
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            error = conn_ != nullptr ? Trimmed(PQerrorMessage(conn_)) : "out of memory";
            Drop();
            return false;
        }
        // "relation already exists, skipping" and the like are nobody's business.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        // Sent as one PQexec, whose result is that of the last statement, the version. The
        // transaction stays open until the COMMIT below and holds the advisory lock until then, so
        // that stations starting together neither collide creating the tables nor each insert a
        // version row. The row is inserted only into an empty table, so a server already set up
        // keeps its own version.
        const std::string create =
            std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLock +
            "); CREATE TABLE IF NOT EXISTS " + schema::kVersionTable +
            " (version INTEGER NOT NULL); INSERT INTO " + schema::kVersionTable +
            " (version) SELECT " + std::to_string(kSchemaVersion) + " WHERE NOT EXISTS (SELECT 1 " +
            "FROM " + schema::kVersionTable + "); CREATE TABLE IF NOT EXISTS " +
            schema::kRunsTable + " (\n" + schema::ColumnDefinitions(true) + "); " +
            schema::kStartedIndex + " SELECT MAX(version) FROM " + schema::kVersionTable;
        const Result result(PQexec(conn_, create.c_str()));
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            error = "cannot set up the tables: " + Trimmed(PQerrorMessage(conn_));
            Drop();
            return false;
        }
        const int version = std::atoi(PQgetvalue(result.get(), 0, 0));
        if (version > kSchemaVersion) {
            error = "the server holds records of a newer schema (version " +
                    std::to_string(version) + ") than this program writes (" +
                    std::to_string(kSchemaVersion) + ")";
            // Closing the connection before the COMMIT rolls the transaction back and releases the
            // lock, here as on the other failure paths.
            Drop();
            return false;
        }
        const Result commit(PQexec(conn_, "COMMIT"));
        if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) {
            error = "cannot set up the tables: " + Trimmed(PQerrorMessage(conn_));
            Drop();
            return false;
        }
        return true;
    }

    // Runs `sql` with `values`; a connection found broken is made again once (the server may
    // have restarted since the last record).
    Result Run(const std::string& sql, const std::vector<const char*>& values,
               ExecStatusType wanted, std::string& error) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Taken before Connect, which sets `conn_`. After a server restart the first attempt
            // starts with an old connection, fails and drops it; the second starts without one,
            // counts as fresh and is the last.
            const bool fresh = conn_ == nullptr;
            if (!Connect(error)) {
                return nullptr;
            }
            Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                       values.data(), nullptr, nullptr, 0));
            if (PQresultStatus(result.get()) == wanted) {
                return result;
            }
            error = Trimmed(PQerrorMessage(conn_));
            // On a working connection the statement itself was refused, and on a fresh one the
            // server has just failed again; repeating helps in neither case. After a successful
            // second attempt `error` still holds the first one's message, so callers must go by
            // the result.
            if (PQstatus(conn_) == CONNECTION_OK || fresh) {
                return nullptr;
            }
            Drop();
        }
        return nullptr;
    }

    const std::string uri_;
    PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<RecordStore> OpenPostgresStore(const std::string& uri) {
    // Does not connect: an unreachable server shows only at the first Write or Read, not as a null
    // store.
    return std::make_unique<PostgresStore>(uri);
}

}  // namespace kestrun::records
