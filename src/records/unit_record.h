// SPDX-License-Identifier: Apache-2.0
// The record of one finished run: the fields of a --report line, plus what a factory's database
// needs to tell units, stations and runs apart (a unique run id, the station's host name, the
// job, the chip's USB serial number, the program's version).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "image/image_store.h"
#include "line/station.h"

namespace kestrun::records {

// What every record names of the firmware: its file, and the sums its image carries.
struct FirmwareFacts {
    // The file name without its directories; a name that is not UTF-8 with its other bytes as
    // \xHH and its backslashes as \\ (`name_escaped`).
    std::string name;
    bool name_escaped = false;
    std::uint64_t length = 0;  // of the file, in bytes
    std::string sha256;        // of the file
    std::string header_sum;    // "0x1234", from the image's trailer; "" when it has none
    std::string code_sum;
    // The job the runs belong to, by its name and the SHA-256 of its file; empty: no job.
    std::string job;
    std::string job_sha256;
};

// The facts of `file` (already loaded into `image`), from the bytes the load read; an image
// that carries none has `file` read again (nothing when it cannot be).
std::optional<FirmwareFacts> ReadFirmwareFacts(const std::string& file, const ImageStore& image);

// One row of the records. Every text is UTF-8; "" stands for "none" (NULL in the database)
// in the fields that say so.
struct UnitRecord {
    std::string run_id;    // unique per run (32 lowercase hex digits): a write retried is one row
    std::string time;      // when the run started, UTC: "2026-01-31T12:34:56.789Z"
    std::string host;      // the station's host name
    std::string port;      // the USB port ("1-2.3"), "-" when unknown
    std::string path;      // the chip's path at the end of the run
    std::string usb;       // "vvvv:pppp", lowercase hex
    std::string serial;    // the chip's USB serial number; "" when it has none
    std::string firmware;  // the firmware file's name (FirmwareFacts::name)
    std::uint64_t length = 0;
    std::string sha256;
    std::string header_sum;  // "" when the image has none
    std::string code_sum;    // "" when the image has none
    bool ok = false;
    std::string phase;  // the phase that failed ("program"); "" when ok
    std::string error;  // the failure's stable name ("upgrade_failed"); "" when ok
    double seconds = 0;
    std::string backup;  // the file the installed image was saved to first; "" when none
    std::string backup_sha256;
    std::string job;  // the job's name; "" when the run had no job
    std::string job_sha256;
    std::string version;  // of the program that wrote it ("1.4.0")
};

// A fresh run id: 128 random bits as 32 lowercase hex digits.
std::string NewRunId();
// This machine's host name ("" when the system gives none).
std::string HostName();
// "2026-01-31T12:34:56.789Z"
std::string UtcTime(std::chrono::system_clock::time_point t);

// The record of a finished run (`run.ran`), with a fresh run id, this host and this program's
// version.
UnitRecord MakeUnitRecord(const line::RunRecord& run, const FirmwareFacts& firmware);

}  // namespace kestrun::records
