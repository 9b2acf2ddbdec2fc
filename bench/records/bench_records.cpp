// SPDX-License-Identifier: Apache-2.0
// What a record costs: writing one finished run's row into an SQLite database or a PostgreSQL
// server (a transaction each, as after every run), handing it to the records' writer (all that
// the run itself waits for), and reading 100,000 rows as `records` does for its summary and
// its CSV export. The server's benchmarks run when KESTRUN_BENCH_POSTGRES holds its URI
// (bench/records/postgres_figures.sh starts one); the median of 20 single writes is the figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "records/record_store.h"
#include "records/record_summary.h"

namespace kestrun::records {
namespace {

UnitRecord Unit(int n) {
    UnitRecord r;
    r.run_id = NewRunId();
    char time[32];
    std::snprintf(time, sizeof time, "2026-01-%02dT%02d:%02d:%02d.000Z", 1 + n / 86400 % 28,
                  n / 3600 % 24, n / 60 % 60, n % 60);
    r.time = time;
    r.host = "line-3";
    r.port = "1-" + std::to_string(1 + n % 8);
    r.path = "/dev/hidraw" + std::to_string(n % 8);
    r.usb = "1209:7a50";
    r.serial = "SN" + std::to_string(n);
    r.firmware = "blink.hex";
    r.length = 524288;
    r.sha256 = "0860c7b692514d7088a91ba01a36f91116c41f7d72cb307e46c88f90e81ef1d2";
    r.header_sum = "0x24ae";
    r.code_sum = "0x0971";
    r.ok = n % 17 != 0;
    r.phase = r.ok ? "" : "verify";
    r.error = r.ok ? "" : "upgrade_failed";
    r.seconds = 12.5;
    r.job = "line-fw";
    r.version = "1.3.6";
    return r;
}

// The benchmark's databases (and the spool), removed at the end.
std::filesystem::path Folder() {
    struct Scratch {
        Scratch() {
            std::string pattern = std::filesystem::temp_directory_path() / "kestrun-bench-XXXXXX";
            path = mkdtemp(pattern.data());
            setenv("XDG_DATA_HOME", path.c_str(), 1);
        }
        ~Scratch() { std::filesystem::remove_all(path); }
        std::filesystem::path path;
    };
    static const Scratch folder;
    return folder.path;
}

std::unique_ptr<RecordStore> Open(const std::string& value, benchmark::State& state) {
    std::string error;
    const std::optional<Destination> destination = ParseDestination(value, error);
    std::unique_ptr<RecordStore> store = destination ? OpenStore(*destination, error) : nullptr;
    if (!store) {
        state.SkipWithError(error.c_str());
    }
    return store;
}

std::string Postgres() {
    const char* uri = std::getenv("KESTRUN_BENCH_POSTGRES");
    return uri != nullptr ? uri : "";
}

void WriteOne(benchmark::State& state, const std::string& destination) {
    const std::unique_ptr<RecordStore> store = Open(destination, state);
    if (!store) {
        return;
    }
    int n = 0;
    std::string error;
    for (auto _ : state) {
        if (!store->Write(Unit(++n), error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

void BM_RecordWriteSqlite(benchmark::State& state) {
    WriteOne(state, (Folder() / "write.sqlite").string());
}
BENCHMARK(BM_RecordWriteSqlite)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RecordWritePostgres(benchmark::State& state) {
    if (Postgres().empty()) {
        state.SkipWithError("KESTRUN_BENCH_POSTGRES is not set");
        return;
    }
    WriteOne(state, Postgres());
}
BENCHMARK(BM_RecordWritePostgres)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What the run's thread spends: the writer takes the record and writes it on its own thread.
void BM_RecordSubmit(benchmark::State& state) {
    std::string error;
    RecordWriter::Options options;
    const auto writer = RecordWriter::Open(
        *ParseDestination((Folder() / "submit.sqlite").string(), error), options, error);
    int n = 0;
    for (auto _ : state) {
        writer->Submit(Unit(++n));
    }
    writer->Flush();  // after the timed loop
}
BENCHMARK(BM_RecordSubmit)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

constexpr int kRows = 100000;

// A database of kRows records, made once per destination.
RecordStore* Filled(const std::string& destination, benchmark::State& state) {
    static std::map<std::string, std::unique_ptr<RecordStore>> stores;
    if (auto found = stores.find(destination); found != stores.end()) {
        return found->second.get();
    }
    std::unique_ptr<RecordStore> store = Open(destination, state);
    if (!store) {
        return nullptr;
    }
    std::string error;
    int rows = 0;
    (void)store->Read(
        {}, [&](const UnitRecord&) { ++rows; }, error);
    for (int n = rows; n < kRows; ++n) {
        (void)store->Write(Unit(n), error);
    }
    return stores.emplace(destination, std::move(store)).first->second.get();
}

void ReadAll(benchmark::State& state, const std::string& destination, bool csv) {
    RecordStore* store = Filled(destination, state);
    if (store == nullptr) {
        return;
    }
    std::int64_t rows = 0;
    std::string error;
    for (auto _ : state) {
        Summary summary;
        std::size_t bytes = 0;
        (void)store->Read(
            {},
            [&](const UnitRecord& r) {
                ++rows;
                if (csv) {
                    bytes += CsvLine(r).size();
                } else {
                    summary.Add(r);
                }
            },
            error);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(summary.Rows());
    }
    state.SetItemsProcessed(rows);
}

void BM_RecordsSummarySqlite(benchmark::State& state) {
    ReadAll(state, (Folder() / "rows.sqlite").string(), false);
}
BENCHMARK(BM_RecordsSummarySqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordsCsvSqlite(benchmark::State& state) {
    ReadAll(state, (Folder() / "rows.sqlite").string(), true);
}
BENCHMARK(BM_RecordsCsvSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordsSummaryPostgres(benchmark::State& state) {
    if (Postgres().empty()) {
        state.SkipWithError("KESTRUN_BENCH_POSTGRES is not set");
        return;
    }
    ReadAll(state, Postgres(), false);
}
BENCHMARK(BM_RecordsSummaryPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrun::records
