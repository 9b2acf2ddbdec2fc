// SPDX-License-Identifier: Apache-2.0
// A job: the firmware an engineer approved for a line, fixed by its length and SHA-256, the
// updater image likewise when the job names one, and the chips it is for (identification bytes
// and smallest flash). Operators run it; nothing of it can be changed from the run.
//
// The file is JSON (docs/kestrun-job-v1.schema.json): read by people and by the scripts of a
// line with the tools they already have, and by us with the JSON library the command line's
// events are written with. Its files are named relative to the job file's folder, so that a
// job and its firmware can be copied together to another machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/shared_state.h"

namespace kestrun {

// A file of the job as the job pins it.
struct JobFile {
    std::string file;  // as written in the job (UTF-8, '/' between folders)
    std::uint64_t length = 0;
    std::string sha256;  // 64 lowercase hex digits
};

struct Job {
    static constexpr int kVersion = 1;

    std::string name;
    JobFile firmware;
    std::optional<JobFile> updater;
    ChipRequirement chips;
    std::vector<std::string> ports;  // the USB ports of the line; empty: any
    bool auto_start = false;         // runs start by themselves as chips are attached
    std::string notes;               // for the operator
    // Where the records of its runs go: a database file (relative to the job file's folder), a
    // postgresql:// URI, or "" for the user's default database. Nothing: no records, unless
    // the command asks for them.
    std::optional<std::string> records;
    // Of the job file it was read from (what records name the job by); empty for a job not
    // read from a file.
    std::string file_sha256;
};

// Reads the job at `path` (UTF-8). Nothing, with `error` set, when the file cannot be read or is
// not a job of a version this program knows.
std::optional<Job> ReadJob(const std::string& path, std::string& error);

// The job as the text of a job file (two-space indented JSON ending in a line break).
std::string JobText(const Job& job);

// Where `file` of the job at `job_path` is: relative to the job file's folder (an absolute
// `file` stays as it is). UTF-8 in and out.
std::string JobFilePath(const std::string& job_path, const std::string& file);

// "1-2,1-3" (or "1-2, 1-3" as typed) read as a list of USB ports, each once, in the order
// given; nothing when an entry is empty.
std::optional<std::vector<std::string>> ParsePortList(std::string_view text);

// "A7130A" read as identification bytes (six hex digits, either case); nothing otherwise.
std::optional<ChipId> ParseChipId(const std::string& text);
// "a7130a"
std::string ChipIdText(const ChipId& id);

// Nothing when `length` and `sha256` (of the bytes loaded for the run) are what the job pins
// for `pinned`; otherwise the refusal naming the file at `path` and both hashes. `what` is
// "firmware" or "updater image".
std::optional<std::string> JobFileMismatch(const std::string& what, const std::string& path,
                                           const JobFile& pinned, std::uint64_t length,
                                           const std::string& sha256);

}  // namespace kestrun
