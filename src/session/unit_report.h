// SPDX-License-Identifier: Apache-2.0
// A report file: one JSON line per finished run, appended, for the traceability of each unit
// (kestrun-cli's --report, and the production view's).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "image/image_store.h"
#include "line/station.h"
#include "session/job.h"

namespace kestrun {

// What every line of a report names of the firmware: its file, and the sums its image carries.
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

class UnitReportFile {
  public:
    struct Error {
        enum class Kind {
            FirmwareRead,  // the firmware file cannot be read again for its facts
            ReportOpen,    // the report file cannot be opened for appending
        };
        Kind kind = Kind::ReportOpen;
        std::string message;  // for people, English, without the program's name
    };

    // Opens `file` for appending; every line names the firmware of `image` (loaded from
    // `firmware`) and `job` when it is given. Nothing, with `error` set, when the file cannot be
    // opened or the firmware cannot be read.
    static std::unique_ptr<UnitReportFile> Open(const std::string& file,
                                                const std::string& firmware,
                                                const ImageStore& image,
                                                const std::optional<Job>& job, Error& error);
    ~UnitReportFile();
    UnitReportFile(const UnitReportFile&) = delete;
    UnitReportFile& operator=(const UnitReportFile&) = delete;

    // Told, once, when a line cannot be written (the message, English, without the program's
    // name); called on the writing thread.
    void OnLost(std::function<void(const std::string&)> lost) { lost_ = std::move(lost); }

    // One line for a finished run, written whole with a single write; any thread. A file that
    // ends in the middle of a line (a record cut short by a crash or a full disk) gets a line
    // break first, so that the record stands on a line of its own. A line that cannot be
    // written is told once through OnLost; the runs go on, and the next record is tried again.
    void Write(const line::RunRecord& record);

    // The JSON object of a report line.
    static nlohmann::ordered_json Line(const line::RunRecord& record, const FirmwareFacts& facts);

  private:
    UnitReportFile(std::FILE* out, std::string file, FirmwareFacts facts)
        : out_(out), file_(std::move(file)), facts_(std::move(facts)) {}
    std::mutex mutex_;
    std::FILE* out_;
    const std::string file_;
    const FirmwareFacts facts_;
    std::function<void(const std::string&)> lost_;
    bool told_ = false;
};

}  // namespace kestrun
