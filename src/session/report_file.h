// SPDX-License-Identifier: Apache-2.0
// A report file (--report FILE): one JSON line per finished run, appended, for the
// traceability of each unit. kestrun-cli and the production view write it alike.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "image/image_store.h"
#include "line/station.h"
#include "records/unit_record.h"
#include "session/job.h"

namespace kestrun {

// The facts of the firmware `file` loaded into `image` (records::ReadFirmwareFacts), naming
// `job` when it is given; nothing when the file cannot be read again.
std::optional<records::FirmwareFacts> FirmwareFactsOf(const std::string& file,
                                                      const ImageStore& image,
                                                      const std::optional<Job>& job);

class ReportFile {
  public:
    // Opens `file` for appending. Nothing, with `error` set (English, for people, without the
    // program's name), when it cannot be opened.
    static std::unique_ptr<ReportFile> Open(const std::string& file, std::string& error);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // One line for a finished run, written whole with a single write; any thread. A file that
    // ends in the middle of a line (a record cut short by a crash or a full disk) gets a line
    // break first, so that the record stands on a line of its own. False, with `error` set (the
    // file and the system's reason), when the line could not be written; the next one is tried
    // again.
    bool Append(const line::RunRecord& record, const records::FirmwareFacts& facts,
                std::string& error);

    // The JSON object of a report line.
    static nlohmann::ordered_json Line(const line::RunRecord& record,
                                       const records::FirmwareFacts& facts);

  private:
    ReportFile(std::FILE* out, std::string file) : out_(out), file_(std::move(file)) {}
    std::mutex mutex_;
    std::FILE* const out_;
    const std::string file_;
};

}  // namespace kestrun
