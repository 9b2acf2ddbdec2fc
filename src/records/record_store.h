// SPDX-License-Identifier: Apache-2.0
// Where the records of finished runs go: an SQLite database on this machine (the default), or
// a factory's PostgreSQL server. A store that cannot be reached (down, refused, locked, disk
// full) never stops a run: its records wait in a local spool (an SQLite database beside the
// default one) and are forwarded in order, without duplicates, as soon as it answers again.
//
// Threads: RecordStore is synchronous and may block (on a network, on a locked database): call
// it from a worker, never from a window's thread. RecordWriter does the writing on a thread of
// its own: its Submit never blocks, so a window or a station may call it as runs end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/unit_record.h"

namespace kestrun::records {

// The version of the schema this program writes (the `kestrun_schema` table).
inline constexpr int kSchemaVersion = 1;

// Where records go, parsed from a --records value or a job's `records` field.
struct Destination {
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    // The database file (UTF-8), or the connection URI as given ("postgresql://...").
    std::string target;
    // For messages and the spool: the file, or the URI (it holds no password: one is refused).
    std::string Shown() const { return target; }
};

// The default database of this user: $XDG_DATA_HOME/kestrun/records.sqlite, else
// ~/.local/share/kestrun/records.sqlite ("" in the Windows build, which keeps no records).
std::string DefaultDatabase();
// The spool beside it: spool.sqlite in the same folder.
std::string DefaultSpool();

// `value` empty: the default database. "postgresql://" or "postgres://": a server (a password
// in the URI is refused: libpq reads it from PGPASSWORD, PGPASSFILE or ~/.pgpass); anything
// else: an SQLite file. Nothing, with `error` set (English, for people), when it is not a
// destination.
std::optional<Destination> ParseDestination(const std::string& value, std::string& error);
// Whether `value` names a server ("postgresql://..." or "postgres://...") rather than a file.
bool IsServerUri(const std::string& value);

// Counts of finished runs.
struct Counts {
    std::int64_t units = 0;
    std::int64_t passed = 0;
    std::int64_t failed = 0;
};
// Counts per USB port and their total.
struct PortCounts {
    std::map<std::string, Counts> ports;
    Counts total;
};

// Which records a query reads.
struct RecordFilter {
    std::string since;  // UTC time as in UnitRecord::time (or a prefix: "2026-01-31"); "" all
    std::string job;    // only this job's; "" all
    std::string host;   // only this host's; "" all
};

// The start of today (local midnight) as a UTC time for RecordFilter::since.
std::string StartOfToday();

// A database of records. Calls block; one call at a time per store (it is not shared between
// threads without a lock: RecordWriter has one).
class RecordStore {
  public:
    virtual ~RecordStore() = default;
    // Writes `record` in a transaction; a record with a run id already stored is left as it
    // is (true). False, with `error` set, when the database cannot be reached or refuses it.
    virtual bool Write(const UnitRecord& record, std::string& error) = 0;
    // Every record that `filter` lets through, oldest first. False, with `error`, when the
    // database cannot be read.
    virtual bool Read(const RecordFilter& filter,
                      const std::function<void(const UnitRecord&)>& each, std::string& error) = 0;
    // The counts of the records `filter` lets through, per port.
    bool Count(const RecordFilter& filter, PortCounts& counts, std::string& error);
};

// Opens the store at `destination`. An SQLite file is created with its schema when missing; a
// file that is not an SQLite database of ours, or that cannot be written, is an error. A
// server is not reached here (Write reaches it). Nothing, with `error` set, on failure.
std::unique_ptr<RecordStore> OpenStore(const Destination& destination, std::string& error);

// Opens the store at `destination` to read its records: a file is neither created nor changed.
// Nothing, with `error` set, when it cannot be read (an SQLite file that does not exist: with
// `error` empty).
std::unique_ptr<RecordStore> OpenStoreToRead(const Destination& destination, std::string& error);

// What is waiting in the spool for a destination.
struct Backlog {
    std::string destination;  // Destination::Shown()
    std::int64_t records = 0;
    std::string oldest;  // the time of the oldest record waiting
};

// The spool's backlog, per destination (none when the spool does not exist). False, with
// `error`, when the spool cannot be read.
bool ReadBacklog(const std::string& spool, std::vector<Backlog>& backlog, std::string& error);

class Spool;

// What a writer tells of its records as it happens. The front ends word it: kestrun-cli in
// English (Text), the windows from the string table.
struct Notice {
    enum class Kind {
        Spooling,   // records start to wait in the spool: the store cannot take them (`error`)
        Forwarded,  // the records that waited have all been written to the store
        Lost,       // a record cannot be spooled either (`error`, the spool's): it is lost
    };
    Kind kind = Kind::Spooling;
    std::string destination;  // Destination::Shown()
    std::string spool;        // the spool's file
    std::string error;        // why, as the store or the spool says it (English); "" Forwarded

    // In English, without the program's name: "the records cannot be written to ...".
    std::string Text() const;
};

// The records of one destination, written on a thread of its own in the order they are
// submitted. A record the store cannot take goes to the spool; the spool is forwarded (oldest
// first, each record once) before the next record, and every `retry` while it holds any. A store
// that did not answer (a server's deadline passed) is left alone for a few seconds, records
// going straight to the spool meanwhile: a record costs at most one deadline, however many
// follow it, and so does ending with records queued.
class RecordWriter {
  public:
    struct Options {
        std::string spool = DefaultSpool();
        std::chrono::milliseconds retry{std::chrono::seconds(30)};
        // Told, on the writer's thread, once when records start to wait in the spool, once
        // when they have all been forwarded, and when a record is lost (it cannot be spooled
        // either).
        std::function<void(const Notice&)> notice;
    };

    // Opens the store at `destination` (OpenStore) and the spool: an error of either is told
    // here, before any chip is touched. Nothing, with `error` set, on failure.
    static std::unique_ptr<RecordWriter> Open(const Destination& destination, Options options,
                                              std::string& error);
    // Writes what was submitted (to the store or the spool), then ends its thread.
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    const Destination& Where() const { return destination_; }

    // Queues `record` for writing; returns at once. Any thread.
    void Submit(UnitRecord record);
    // Waits until everything submitted so far is in the store or the spool. Any thread but
    // the notice's.
    void Flush();

    // Today's counts of this host (and of `job` when given) from the store, with the records
    // still waiting in the spool. Blocks: call it from a worker. False, with `error`, when
    // neither can be read.
    bool CountToday(const std::string& job, PortCounts& counts, std::string& error);

  private:
    RecordWriter(Destination destination, Options options, std::unique_ptr<RecordStore> store);
    void Run();
    // The spool first, then `record` to the store, else to the spool. True when it went to
    // the store.
    bool WriteOne(const UnitRecord& record);
    // `record` to the store (Answered).
    bool ToStore(const UnitRecord& record);
    // `ok` passed on, after a call to the store that began at `start`: a failure that took long
    // starts a rest, a success ends it.
    bool Answered(std::chrono::steady_clock::time_point start, bool ok);
    // Whether the store is left alone now, after not answering.
    bool Resting() const;
    // `record` to the spool; the first one since the store last answered is told.
    void ToSpool(const UnitRecord& record);
    // The records waiting for this destination, to the store, oldest first. True when none
    // waits afterwards; false (the store's reason in `store_error_`) when it failed.
    bool Forward();
    void Lost(const std::string& error);  // told once
    void Tell(Notice::Kind kind, const std::string& error = {});

    const Destination destination_;
    const Options options_;
    std::mutex store_mutex_;  // the store and the spool: the writer's thread and CountToday
    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<Spool> spool_;
    std::string store_error_;  // why the store last failed
    // Until then the store is left alone after not answering (Answered).
    std::optional<std::chrono::steady_clock::time_point> resting_until_;
    bool spooling_ = false;  // told that records wait in the spool
    bool lost_told_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<UnitRecord> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kestrun::records
