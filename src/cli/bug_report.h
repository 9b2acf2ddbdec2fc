// SPDX-License-Identifier: Apache-2.0
// `bug-report`, which takes the last recording noted (session/last_recording.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace kestrun::cli {

class Output;

struct BugReportOptions {
    std::string output;                   // the archive to write
    std::optional<std::string> firmware;  // a firmware file whose facts (info) go in
    bool with_firmware = false;           // the recording's firmware bytes stay in it
};

// Writes the bug report archive.
int RunBugReport(const GlobalOptions& global, const BugReportOptions& options, Output& output);

// A recording with the bytes of every report that carries firmware or updater code or flash
// contents (data reports, the blocks of the updater's transfer and the answers to block reads)
// replaced by "sha256:HASH:LENGTH"; every other line stays as it is, byte for byte.
std::string LeaveOutFirmware(std::string_view recording);

}  // namespace kestrun::cli
