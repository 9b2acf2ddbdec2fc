// SPDX-License-Identifier: Apache-2.0
// Peak resident memory of a process that loads the greatest raw-code .hex file.
//
//   bench_image_peak_rss [FILE.hex]
//
// Without an argument it writes the file (64,512 code bytes in 16-byte records) into the
// temporary directory and runs itself again on it, so that the measured process does
// nothing but the load. Prints the peak resident set before and after the load; the second
// figure is the process's peak.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hex_text.h"
#include "image/firmware_loader.h"
#include "image/image_store.h"

namespace {

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::string pattern = std::filesystem::temp_directory_path() / "kestrun-rss-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        const std::filesystem::path scratch = pattern;
        const std::string path = scratch / "firmware.hex";
        std::ofstream(path, std::ios::binary) << kestrun::bench::BenchHexText(16);
        int status = 1;
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (child > 0) {
            waitpid(child, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    const long before = PeakRssKiB();
    kestrun::ImageStore store;
    const kestrun::LoadResult result = kestrun::LoadFirmware(argv[1], store);
    const long after = PeakRssKiB();
    if (result.status != kestrun::LoadStatus::Ok) {
        std::fprintf(stderr, "load failed: %s", result.message.c_str());
        return 1;
    }
    std::printf("image length %u bytes\n", store.ImageLength());
    std::printf("peak resident memory before the load %ld KiB, after the load %ld KiB\n", before,
                after);
    return 0;
}
