// SPDX-License-Identifier: Apache-2.0
// Loading firmware files: Intel HEX of the greatest raw-code image in 16- and 32-byte
// records, from a file and from memory, and a .bin of the same size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "image/firmware_loader.h"
#include "image/image_store.h"
#include "image/intel_hex.h"

namespace kestrun::bench {
namespace {

// Times LoadFirmware on a file in a private temporary directory and LoadHexImage on text already
// in memory, so the gap between the two hex figures is what going through a file adds. Each
// benchmark prepares its input before the timed loop and reuses one ImageStore across iterations.
// A failed load ends the run with an error instead of a figure.
class ScratchFile {
  public:
    ScratchFile(const std::string& name, const std::string& content) {
        // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable string. If it
        // fails, both paths stay empty and the destructor removes nothing.
        std::string pattern = std::filesystem::temp_directory_path() / "kestrun-bench-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
            path_ = dir_ / name;
            // The temporary stream closes at the end of this statement, so the content is flushed
            // before a load opens the file. Binary mode keeps the CRLF line ends as they are.
            std::ofstream(path_, std::ios::binary) << content;
        }
    }
    ~ScratchFile() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

double PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and is a high-water mark of the whole process: it never falls,
    // so a later benchmark's figure includes the peaks of earlier ones.
    return static_cast<double>(usage.ru_maxrss);
}

void LoadHexFile(benchmark::State& state) {
    const std::string text = BenchHexText(static_cast<uint32_t>(state.range(0)));
    const ScratchFile file("firmware.hex", text);
    ImageStore store;
    for (auto _ : state) {
        const LoadResult result = LoadFirmware(file.Path(), store);
        // The stored image is 52 bytes longer than its code: 64,512 + 52 = 64,564.
        if (result.status != LoadStatus::Ok || store.ImageLength() != kBenchCodeBytes + 52) {
            state.SkipWithError("the load failed");
            break;
        }
        benchmark::DoNotOptimize(store.Image().data());
    }
    // Throughput counts hex text, not code bytes. A record takes 13 + 2n characters, so 16-byte
    // records give 4032 * 45 + 13 = 181,453 bytes and 32-byte records 2016 * 77 + 13 = 155,245.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["hex_bytes"] = static_cast<double>(text.size());
    state.counters["peak_rss_KiB"] = PeakRssKiB();
}
BENCHMARK(LoadHexFile)->ArgName("record_bytes")->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

void ParseHexText(benchmark::State& state) {
    const std::string text = BenchHexText(static_cast<uint32_t>(state.range(0)));
    ImageStore store;
    for (auto _ : state) {
        // Every parse starts from an empty store; the clearing is part of the measured time.
        store.ClearImage();
        if (LoadHexImage(text, store).status != LoadStatus::Ok) {
            state.SkipWithError("the load failed");
            break;
        }
        benchmark::DoNotOptimize(store.Image().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseHexText)->ArgName("record_bytes")->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

void LoadBinFile(benchmark::State& state) {
    // A .bin is taken byte for byte, so any filler will do; the length equals that of the image
    // the hex loads produce.
    const ScratchFile file("firmware.bin", std::string(kBenchCodeBytes + 52, '\x5A'));
    ImageStore store;
    for (auto _ : state) {
        if (LoadFirmware(file.Path(), store).status != LoadStatus::Ok) {
            state.SkipWithError("the load failed");
            break;
        }
        benchmark::DoNotOptimize(store.Image().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBenchCodeBytes + 52)));
}
BENCHMARK(LoadBinFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrun::bench
