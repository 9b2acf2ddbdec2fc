// SPDX-License-Identifier: Apache-2.0
#include "records/unit_record.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "image/image_layout.h"
#include "image/sha256.h"
#include "text/utf8_escape.h"
#include "text/utf8_path.h"
#include "version.h"

namespace kestrun::records {

namespace {

// The mask keeps the value to four digits, so prefix, digits and terminator take 7 of the 8 bytes:
// 0x1A2B gives "0x1a2b".
std::string Hex16(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

}  // namespace

// Every field has a fixed width and the zone is UTC, so comparing two results as text orders them
// in time; the database's filter and sorting rely on that.
std::string UtcTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order. Both fill the caller's struct,
    // unlike std::gmtime, whose shared buffer another thread could overwrite.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // What is left after the whole seconds: a time of 56.789 s past the minute leaves 789.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            t - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string NewRunId() {
    // Seeded afresh from the system's entropy for each thread: two stations, two programs or
    // two machines never draw the same 128 bits in practice.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    char text[40];
    // Each 64-bit draw is padded with zeros to 16 digits, so the id has 32 characters even when a
    // draw is small.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

std::string HostName() {
#ifdef _WIN32
    const char* computer = std::getenv("COMPUTERNAME");
    return computer != nullptr ? computer : "";
#else
    // The array starts as zeros and the call is given one byte less than its size, so a name cut
    // to fit still ends in a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
#endif
}

UnitRecord MakeUnitRecord(const line::RunRecord& run, const FirmwareFacts& firmware) {
    UnitRecord record;
    // Drawn anew on each call, so a retry has to pass on the same record: building it again would
    // give another id, and the database would keep both rows.
    record.run_id = NewRunId();
    record.time = UtcTime(run.started);
    record.host = HostName();
    record.port = run.port.empty() ? "-" : run.port;
    record.path = run.path;
    record.usb = Hex4(run.vendor_id) + ":" + Hex4(run.product_id);
    record.serial = run.serial;
    record.firmware = firmware.name;
    record.length = firmware.length;
    record.sha256 = firmware.sha256;
    record.header_sum = firmware.header_sum;
    record.code_sum = firmware.code_sum;
    record.ok = run.ok;
    // A successful run leaves phase and error empty, which the database stores as NULL. A failed
    // run gets a phase in any case, "survey" when the run names none.
    if (!run.ok) {
        record.phase = run.phase.empty() ? "survey" : run.phase;
        record.error = run.error;
    }
    record.seconds = run.seconds;
    record.backup = run.backup;
    record.backup_sha256 = run.backup_sha256;
    record.job = firmware.job;
    record.job_sha256 = firmware.job_sha256;
    record.version = KESTRUN_VERSION;
    return record;
}

// Job and job_sha256 are left empty here, for the caller to fill in. An image without sums still
// gives a result; only a file that cannot be read gives nothing.
std::optional<FirmwareFacts> ReadFirmwareFacts(const std::string& file, const ImageStore& image) {
    FirmwareFacts facts;
    facts.name = EscapedUtf8(PathToUtf8(PathFromUtf8(file).filename()), facts.name_escaped);
    if (!image.Source().sha256.empty()) {
        // What the load read: a file replaced or still growing since is not what was loaded.
        facts.length = image.Source().length;
        facts.sha256 = image.Source().sha256;
    } else {
        std::FILE* in = OpenUtf8(file, "rb");
        if (in == nullptr) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        // fread returns 0 both at the end and on an error, so the stream is asked which it was,
        // before fclose ends it. Otherwise the hash of a partly read file could pass for the
        // whole.
        const bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed) {
            return std::nullopt;
        }
        facts.length = bytes.size();
        facts.sha256 = Sha256Hex(bytes);
    }
    // The sums stand in the trailer behind the code, whose length the header gives.
    const std::uint32_t length = image.ImageLength();
    // The length is tested first, so that the header bytes are looked at only in an image long
    // enough to have them. Without the two magic bytes both sums stay empty.
    if (length >= kImageOverhead && image.At(0) == ImageHeader::kMagic0 &&
        image.At(1) == ImageHeader::kMagic1) {
        // High byte first: 0x12 and 0x34 give 0x1234, or 4660 bytes of code.
        const std::uint32_t code = (std::uint32_t{image.At(2)} << 8) | image.At(3);
        const std::uint64_t trailer = kCodeOffset + code;
        // A header may claim more code than the image holds; the sums are taken only when the
        // whole trailer lies within it. It holds the header's sum in its first two bytes and the
        // code's in the next two, high byte first.
        if (trailer + ImageTrailer::kSize <= length) {
            facts.header_sum = Hex16((unsigned{image.At(trailer)} << 8) | image.At(trailer + 1));
            facts.code_sum = Hex16((unsigned{image.At(trailer + 2)} << 8) | image.At(trailer + 3));
        }
    }
    return facts;
}

}  // namespace kestrun::records
