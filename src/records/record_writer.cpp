// SPDX-License-Identifier: Apache-2.0
// Opening a store, counting, and the writer that keeps a store's records in order through the
// spool while the store is away.
#include "records/schema.h"
#include "records/stores.h"

namespace kestrun::records {

namespace {

// Opens stores, counts records, and runs the thread that takes records to the store or, when that
// fails, to the spool. Submit queues a record under mutex_; Run takes it off and, under
// store_mutex_, has WriteOne forward the spool before writing it. CountToday takes store_mutex_
// too, so it waits while a write is under way. Tally adds a record both to its port and to the
// total, for stored and spooled records alike, so the two sources can be summed into one
// PortCounts.
void Tally(PortCounts& counts, const UnitRecord& record) {
    for (Counts* c : {&counts.ports[record.port], &counts.total}) {
        ++c->units;
        ++(record.ok ? c->passed : c->failed);
    }
}

}  // namespace

// Adds to what `counts` already holds, so the caller clears it first. Records seen before a failed
// read stay counted.
bool RecordStore::Count(const RecordFilter& filter, PortCounts& counts, std::string& error) {
    return Read(
        filter, [&counts](const UnitRecord& record) { Tally(counts, record); }, error);
}

std::unique_ptr<RecordStore> OpenStore(const Destination& destination, std::string& error) {
    if (destination.kind == Destination::Kind::Postgres) {
        return OpenPostgresStore(destination.target);
    }
    std::unique_ptr<RecordStore> store =
        OpenSqliteStore(destination.target, destination.target == DefaultDatabase(), error);
    if (!store) {
        error = destination.target + ": " + error;
    }
    return store;
}

std::unique_ptr<RecordStore> OpenStoreToRead(const Destination& destination, std::string& error) {
    if (destination.kind == Destination::Kind::Postgres) {
        return OpenPostgresStore(destination.target);
    }
    std::unique_ptr<RecordStore> store = OpenSqliteStoreToRead(destination.target, error);
    // An empty error is passed on as it is: it tells the caller that the file does not exist,
    // which is not a failure to report.
    if (!store && !error.empty()) {
        error = destination.target + ": " + error;
    }
    return store;
}

bool ReadBacklog(const std::string& spool, std::vector<Backlog>& backlog, std::string& error) {
    backlog.clear();
    std::string reason;
    const std::unique_ptr<Spool> opened = Spool::OpenToRead(spool, reason);
    if (!opened) {
        // No reason given means there is no spool yet: success, with an empty backlog.
        if (!reason.empty()) {
            error = spool + ": " + reason;
            return false;
        }
        return true;
    }
    if (!opened->Backlogs(backlog, reason)) {
        error = spool + ": " + reason;
        return false;
    }
    return true;
}

std::unique_ptr<RecordWriter> RecordWriter::Open(const Destination& destination, Options options,
                                                 std::string& error) {
    std::unique_ptr<RecordStore> store = OpenStore(destination, error);
    if (!store) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<RecordWriter> writer(
        new RecordWriter(destination, std::move(options), std::move(store)));
    std::string reason;
    writer->spool_ = Spool::Open(writer->options_.spool, reason);
    if (!writer->spool_) {
        error = "the spool " + writer->options_.spool + ": " + reason;
        // The writer is destroyed here before its thread was started, which is why the destructor
        // tests joinable().
        return nullptr;
    }
    // Started last, because Run uses the store and the spool at once. The plain pointer stays
    // valid since the destructor joins the thread before any member goes.
    writer->thread_ = std::thread([w = writer.get()] { w->Run(); });
    return writer;
}

RecordWriter::RecordWriter(Destination destination, Options options,
                           std::unique_ptr<RecordStore> store)
    : destination_(std::move(destination)),
      options_(std::move(options)),
      store_(std::move(store)) {}

RecordWriter::~RecordWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that Run cannot miss it between testing its condition and going
        // to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RecordWriter::Submit(UnitRecord record) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(record));
    }
    wake_.notify_all();
}

void RecordWriter::Flush() {
    std::unique_lock lock(mutex_);
    // The queue alone is not enough: the record being written has already left it, and busy_
    // stands for that one.
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void RecordWriter::Run() {
    // Records left by an earlier run of a program go first.
    bool waiting = true;
    {
        std::lock_guard store(store_mutex_);
        // `waiting` means that the spool may still hold records, and makes the loop below try
        // again. mutex_ is not held here, so Submit does not wait for a slow store.
        waiting = !Forward();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        // False means that `retry` passed with nothing queued and no stop: the moment to try the
        // spool again. With records queued it returns at once.
        const bool woken =
            wake_.wait_for(lock, options_.retry, [this] { return stop_ || !queue_.empty(); });
        if (!woken) {
            if (waiting) {
                // The queue's lock is released before the store's is taken, so the two are never
                // held together and cannot deadlock.
                lock.unlock();
                {
                    std::lock_guard store(store_mutex_);
                    waiting = !Forward();
                }
                lock.lock();
            }
            continue;
        }
        if (queue_.empty()) {
            break;  // stopped, with everything written
        }
        UnitRecord record = std::move(queue_.front());
        queue_.pop_front();
        // Set in the same locked stretch as the pop, or Flush could see an empty queue while this
        // record is still unwritten.
        busy_ = true;
        const bool stopping = stop_;
        lock.unlock();
        {
            std::lock_guard store(store_mutex_);
            // While the program ends, a store that failed is not waited for again.
            if (stopping && waiting) {
                // With five records queued at the stop and the second one failing, the third to
                // fifth come here without another try.
                ToSpool(record);
            } else {
                waiting = !WriteOne(record);
            }
        }
        lock.lock();
        busy_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
    idle_.notify_all();
}

// When Forward fails, Write is not tried, so this record queues behind the older ones. False makes
// Run keep retrying.
bool RecordWriter::WriteOne(const UnitRecord& record) {
    // In order: what waits in the spool goes before this record.
    if (Forward() && store_->Write(record, store_error_)) {
        return true;
    }
    ToSpool(record);
    return false;
}

void RecordWriter::ToSpool(const UnitRecord& record) {
    // One notice per outage, however many records follow; Forward clears the flag once the spool
    // is empty.
    if (!spooling_) {
        spooling_ = true;
        Notice("the records cannot be written to " + destination_.Shown() + " (" + store_error_ +
               "); they wait in the spool " + spool_->File() +
               " and are written as soon as it answers again.");
    }
    std::string error;
    if (!spool_->Add(destination_.Shown(), record, error)) {
        Lost(error);
    }
}

// Goes one entry at a time and stops at the first failure, which keeps the order: with three
// waiting and the second refused, one is gone, two stay, and the result is false.
bool RecordWriter::Forward() {
    std::string error;
    bool forwarded = false;
    for (;;) {
        std::optional<Spool::Entry> entry;
        if (!spool_->Oldest(destination_.Shown(), entry, error)) {
            Lost(error);
            return false;
        }
        if (!entry) {
            break;
        }
        // Written and then removed: a removal that fails leaves a record that the store
        // already has, which its run id keeps from being written twice.
        if (!store_->Write(entry->record, store_error_)) {
            return false;
        }
        forwarded = true;
        if (!spool_->Remove(entry->seq, error)) {
            Lost(error);
            return false;
        }
    }
    // `forwarded` alone covers records left by an earlier run, which this writer never announced.
    // Clearing spooling_ lets the next outage be told.
    if (forwarded || spooling_) {
        Notice("the records that waited in the spool have been written to " + destination_.Shown() +
               ".");
        spooling_ = false;
    }
    return true;
}

void RecordWriter::Lost(const std::string& error) {
    if (lost_told_) {
        return;
    }
    lost_told_ = true;
    Notice("a record cannot be written to " + destination_.Shown() + " nor to the spool " +
           spool_->File() + ": " + error + "; the runs go on without it.");
}

void RecordWriter::Notice(const std::string& text) {
    // Called on the writer's thread with store_mutex_ held, so a callback must not call
    // CountToday, which locks it again. An empty std::function would throw if called.
    if (options_.notice) {
        options_.notice(text);
    }
}

bool RecordWriter::CountToday(const std::string& job, PortCounts& counts, std::string& error) {
    RecordFilter filter;
    filter.since = StartOfToday();
    filter.job = job;
    filter.host = HostName();
    counts = {};
    // One lock spans both reads. Otherwise Forward could move a record after the store was read
    // and before the spool was, and it would be missed.
    std::lock_guard store(store_mutex_);
    std::string spool_error;
    const bool stored = store_->Count(filter, counts, error);
    const bool spooled = spool_->Read(
        destination_.Shown(), filter,
        [&counts](const UnitRecord& record) { Tally(counts, record); }, spool_error);
    // The store's reason comes first when both fail. One readable source is enough for true, so
    // `error` may be set even then.
    if (!spooled && error.empty()) {
        error = spool_error;
    }
    return stored || spooled;
}

}  // namespace kestrun::records
