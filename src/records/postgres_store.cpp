// SPDX-License-Identifier: Apache-2.0
// A factory's PostgreSQL server (libpq): reached when first written to or read, and again after
// the connection broke. Every call waits for the server until a deadline, never longer (libpq's
// asynchronous calls and poll()): a server that stops answering, or a network that drops its
// packets, costs a record's transaction at most kAnswerWithin, after which the connection is
// dropped and the call fails, so that the record goes to the spool.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "records/schema.h"
#include "records/stores.h"

namespace kestrun::records {

namespace {

// Which of the servers' sessions may create the tables at a time (pg_advisory_xact_lock).
constexpr const char* kSchemaLock = "7402195613";

// libpq's message on one line.
std::string Trimmed(const std::string& message) {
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

using Clock = std::chrono::steady_clock;

// How long a record's transaction (connecting and setting up the tables included) may take, and
// how long a read may wait for its next row.
constexpr std::chrono::seconds kAnswerWithin{10};
// How long connecting may take, within that: the connection's connect_timeout (5 s unless the
// URI sets another), which libpq's asynchronous calls leave to their caller.
std::chrono::seconds ConnectWithin(PGconn* conn) {
    std::chrono::seconds within{5};
    PQconninfoOption* options = PQconninfo(conn);
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
            // As libpq reads it: 0 or nothing waits without end (here, until the deadline),
            // and less than 2 s is 2 s.
            const int seconds = std::atoi(o->val);
            within = seconds <= 0 ? kAnswerWithin : std::chrono::seconds(std::max(seconds, 2));
        }
    }
    PQconninfoFree(options);
    return within;
}

std::string NoAnswer(std::chrono::seconds within) {
    return "the server did not answer within " + std::to_string(within.count()) + " s";
}

// Waits until the connection's socket is ready for one of `events` (or has failed, which libpq
// then reads as such). 0 when `deadline` passes first.
short Wait(PGconn* conn, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        pollfd socket{PQsocket(conn), events, 0};
        if (socket.fd < 0) {
            return events;  // libpq tells why
        }
        const int ready =
            poll(&socket, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready > 0) {
            return socket.revents;
        }
        if (ready < 0 && errno != EINTR) {
            return events;  // libpq's next call on the socket tells why
        }
    }
}

// The time as the records write it: "2026-01-31T12:34:56.789Z".
constexpr const char* kStartedText =
    "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

class PostgresStore final : public RecordStore {
  public:
    explicit PostgresStore(std::string uri) : uri_(std::move(uri)) {}
    ~PostgresStore() override { Drop(); }

    bool Write(const UnitRecord& record, std::string& error) override {
        const schema::Fields fields = schema::FieldsOf(record);
        std::vector<const char*> values;
        for (const auto& field : fields) {
            values.push_back(field ? field->c_str() : nullptr);
        }
        std::string sql = "INSERT INTO " + std::string(schema::kRunsTable) + " (" +
                          schema::ColumnList() + ") VALUES (";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
        }
        sql += ") ON CONFLICT (run_id) DO NOTHING";
        return Run(sql, values, PGRES_COMMAND_OK, Clock::now() + kAnswerWithin, error) != nullptr;
    }

    bool Read(const RecordFilter& filter, const std::function<void(const UnitRecord&)>& each,
              std::string& error) override {
        std::string columns = schema::ColumnList();
        columns.replace(columns.find("started_at"), std::string("started_at").size(), kStartedText);
        std::string where;
        std::vector<const char*> values;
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
        // Row by row, so that a factory's millions of rows never stand in memory at once; each
        // row may take up to the deadline, however many there are.
        const std::string sql = "SELECT " + columns + " FROM " + schema::kRunsTable + where +
                                " ORDER BY started_at, run_id";
        Clock::time_point deadline = Clock::now() + kAnswerWithin;
        if (!Connect(deadline, error) || !Send(sql, &values, deadline, error)) {
            return false;
        }
        PQsetSingleRowMode(conn_);
        bool ok = true;
        for (;;) {
            deadline = Clock::now() + kAnswerWithin;
            const Result result = Next(deadline, error);
            if (!result) {
                return ok && conn_ != nullptr;  // the end, or no answer (dropped)
            }
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_SINGLE_TUPLE) {
                schema::Fields fields;
                for (int column = 0; column < static_cast<int>(schema::kColumnCount); ++column) {
                    if (PQgetisnull(result.get(), 0, column)) {
                        fields.emplace_back();
                    } else {
                        fields.emplace_back(PQgetvalue(result.get(), 0, column));
                    }
                }
                each(schema::RecordOf(fields));
            } else if (status != PGRES_TUPLES_OK) {
                error = Trimmed(PQresultErrorMessage(result.get()));
                ok = false;
            }
        }
    }

  private:
    void Drop() {
        if (conn_ != nullptr) {
            PQfinish(conn_);  // non-blocking: its goodbye never waits for the server
            conn_ = nullptr;
        }
    }

    // Connected, with the tables set up, by `deadline`.
    bool Connect(Clock::time_point deadline, std::string& error) {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
            return true;
        }
        Drop();
        // Over TCP, a server that goes silent is found out by the system as well: keepalives
        // on an idle connection, and data that stays unacknowledged. The URI's own settings come
        // last and so win over these defaults.
        const std::pair<const char*, const char*> settings[] = {
            {"connect_timeout", "5"},        {"keepalives", "1"},
            {"keepalives_idle", "10"},       {"keepalives_interval", "5"},
            {"keepalives_count", "2"},       {"tcp_user_timeout", "10000"},
            {"application_name", "kestrun"}, {"dbname", uri_.c_str()}};
        std::vector<const char*> keywords, values;
        for (const auto& [keyword, value] : settings) {
            keywords.push_back(keyword);
            values.push_back(value);
        }
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectStartParams(keywords.data(), values.data(), 1);
        if (conn_ == nullptr) {
            error = "out of memory";
            return false;
        }
        const std::chrono::seconds within = ConnectWithin(conn_);
        const Clock::time_point connected_by = std::min(deadline, Clock::now() + within);
        const bool bound_here = connected_by < deadline;
        PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
        while (PQstatus(conn_) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
               polling != PGRES_POLLING_FAILED) {
            const short wanted = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            if (Wait(conn_, wanted, connected_by) == 0) {
                error = bound_here ? "no connection to the server within " +
                                         std::to_string(within.count()) + " s"
                                   : NoAnswer(kAnswerWithin);
                Drop();
                return false;
            }
            polling = PQconnectPoll(conn_);
        }
        if (PQstatus(conn_) != CONNECTION_OK || PQsetnonblocking(conn_, 1) != 0) {
            error = Trimmed(PQerrorMessage(conn_));
            Drop();
            return false;
        }
        // "relation already exists, skipping" and the like are nobody's business.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        const std::string create =
            std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLock +
            "); CREATE TABLE IF NOT EXISTS " + schema::kVersionTable +
            " (version INTEGER NOT NULL); INSERT INTO " + schema::kVersionTable +
            " (version) SELECT " + std::to_string(kSchemaVersion) + " WHERE NOT EXISTS (SELECT 1 " +
            "FROM " + schema::kVersionTable + "); CREATE TABLE IF NOT EXISTS " +
            schema::kRunsTable + " (\n" + schema::ColumnDefinitions(true) + "); " +
            schema::kStartedIndex + " SELECT MAX(version) FROM " + schema::kVersionTable;
        const Result result = Exec(create, nullptr, PGRES_TUPLES_OK, deadline, error);
        if (!result) {
            error = "cannot set up the tables: " + error;
            Drop();
            return false;
        }
        const int version = std::atoi(PQgetvalue(result.get(), 0, 0));
        if (version > kSchemaVersion) {
            error = "the server holds records of a newer schema (version " +
                    std::to_string(version) + ") than this program writes (" +
                    std::to_string(kSchemaVersion) + ")";
            Drop();
            return false;
        }
        if (!Exec("COMMIT", nullptr, PGRES_COMMAND_OK, deadline, error)) {
            error = "cannot set up the tables: " + error;
            Drop();
            return false;
        }
        return true;
    }

    // Sends `sql`: one statement with `values`, or without them (null) any number of them.
    bool Send(const std::string& sql, const std::vector<const char*>* values,
              Clock::time_point deadline, std::string& error) {
        const int sent =
            values != nullptr
                ? PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values->size()), nullptr,
                                    values->data(), nullptr, nullptr, 0)
                : PQsendQuery(conn_, sql.c_str());
        for (int flushed = sent != 0 ? PQflush(conn_) : -1; flushed != 0;
             flushed = PQflush(conn_)) {
            const short ready = flushed > 0 ? Wait(conn_, POLLIN | POLLOUT, deadline) : 0;
            if (flushed < 0 || ready == 0 || ((ready & POLLIN) != 0 && !PQconsumeInput(conn_))) {
                error = flushed > 0 && ready == 0 ? NoAnswer(kAnswerWithin)
                                                  : Trimmed(PQerrorMessage(conn_));
                Drop();
                return false;
            }
        }
        return true;
    }

    // The next result of what was sent; nothing at the end, and when the server does not
    // answer by `deadline` (then `error` is set and the connection dropped).
    Result Next(Clock::time_point deadline, std::string& error) {
        while (PQisBusy(conn_) != 0) {
            if (Wait(conn_, POLLIN, deadline) == 0) {
                error = NoAnswer(kAnswerWithin);
                Drop();
                return nullptr;
            }
            if (PQconsumeInput(conn_) == 0) {
                break;  // the connection broke: PQgetResult tells so
            }
        }
        return Result(PQgetResult(conn_));
    }

    // Runs `sql` (Send) and takes its results; the last one, when every one succeeded and it has
    // the status `wanted`. Nothing, with `error` set, otherwise.
    Result Exec(const std::string& sql, const std::vector<const char*>* values,
                ExecStatusType wanted, Clock::time_point deadline, std::string& error) {
        if (!Send(sql, values, deadline, error)) {
            return nullptr;
        }
        Result last;
        bool failed = false;
        while (Result next = Next(deadline, error)) {
            const ExecStatusType status = PQresultStatus(next.get());
            if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                status == PGRES_NONFATAL_ERROR) {
                error = Trimmed(PQresultErrorMessage(next.get()));
                failed = true;
            }
            last = std::move(next);
        }
        if (conn_ == nullptr) {
            return nullptr;  // no answer
        }
        if (!failed && (!last || PQresultStatus(last.get()) != wanted)) {
            error = last ? Trimmed(PQresultErrorMessage(last.get())) : "no result";
            if (error.empty()) {
                error = Trimmed(PQerrorMessage(conn_));
            }
            failed = true;
        }
        return failed ? nullptr : std::move(last);
    }

    // Runs `sql` with `values`; a connection found broken is made again once (the server may
    // have restarted since the last record), within the same `deadline`.
    Result Run(const std::string& sql, const std::vector<const char*>& values,
               ExecStatusType wanted, Clock::time_point deadline, std::string& error) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool fresh = conn_ == nullptr;
            if (!Connect(deadline, error)) {
                return nullptr;
            }
            Result result = Exec(sql, &values, wanted, deadline, error);
            if (result) {
                return result;
            }
            if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_OK || fresh) {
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
    return std::make_unique<PostgresStore>(uri);
}

}  // namespace kestrun::records
