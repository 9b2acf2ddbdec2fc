// SPDX-License-Identifier: Apache-2.0
// Shared pieces of kestrun-cli: exit statuses, the global options and the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/job.h"

namespace kestrun::cli {

class Output;

// The exit statuses of every command.
enum ExitStatus : int {
    kExitOk = 0,
    kExitUpgradeFailed = 1,
    kExitUsage = 2,
    kExitNoChip = 3,
    kExitFirmwareFile = 4,
    kExitOutputLost = 5,  // the run succeeded, but the trace or the output could not be written
};

// A stop by a signal: 128 + its number, as shells report it (130 for Ctrl-C).
constexpr int ExitForSignal(int signal) {
    return 128 + signal;
}

// A run's outcome wins over what happened to its output: an upgrade that failed stays 1, and
// only an otherwise successful command becomes kExitOutputLost when output was lost.
constexpr int FinalStatus(int status, bool output_lost) {
    return status == kExitOk && output_lost ? kExitOutputLost : status;
}

// A replay (--sim=replay=FILE) that differed from its recording or was not played out fails
// the command: 1, or the run's own failure.
constexpr int ReplayStatus(int status) {
    return status == kExitOk ? kExitUpgradeFailed : status;
}

struct GlobalOptions {
    std::optional<std::string> sim;  // set: simulated chips with this setup ("" = defaults)
    std::optional<std::string> trace;
    std::optional<std::string> recording;  // a recording of the bus (--record)
    std::optional<std::string> updater;    // an updater image file instead of the embedded one
    bool json = false;
    bool no_color = false;
    bool quiet = false;  // no notes and no bar; errors stay
    // flash --job, watch --job: the job file and what it holds. The command's firmware is then
    // the job's, and the chips it is for the only ones upgraded.
    std::optional<std::string> job_file;
    std::optional<Job> job;
    // flash, watch --records[=DEST]: a row per finished run in DEST ("" the default database).
    std::optional<std::string> records;
};

struct FlashOptions {
    std::string firmware;
    int device = 1;
    std::optional<double> wait_seconds;
    bool all = false;                   // every chip at once, one station per USB port
    std::vector<std::string> ports;     // with `all`: these ports only
    std::optional<std::string> report;  // a JSON line per finished run appended here
    std::optional<std::string> backup;  // a folder: each chip's installed image saved first
};

struct WatchOptions {
    std::string firmware;
    int count = 0;                   // 0: no limit
    bool parallel = false;           // one station per USB port, several runs at once
    std::vector<std::string> ports;  // with `parallel`: these ports only
    std::optional<std::string> report;
};

struct ReadOptions {
    std::optional<std::string> output;  // nothing: a name of the port, the time and the hash
    int device = 1;
    std::optional<std::string> port;  // the chip on this USB port instead of chip N
    bool whole_flash = false;         // the whole flash, not only the image its header tells
};

struct VerifyOptions {
    std::string firmware;
    int device = 1;
    bool all = false;  // every chip attached, one after another
};

// `verbose` adds every HID interface seen, the feature reports it declares and why it was
// probed or skipped.
// `hash` (or `verbose`) adds what the installed image of each chip in upgrade or updater mode
// is; `hash` reads all of it for its SHA-256.
int RunList(const GlobalOptions& global, bool verbose, bool hash, Output& output);
int RunFlash(const GlobalOptions& global, const FlashOptions& options, Output& output);
int RunWatch(const GlobalOptions& global, const WatchOptions& options, Output& output);
// `flash --all` and `watch --parallel`: stations (line_commands.cpp).
int RunFlashAll(const GlobalOptions& global, const FlashOptions& options, Output& output);
int RunWatchParallel(const GlobalOptions& global, const WatchOptions& options, Output& output);
// `read`: the chip's installed image (or whole flash) into a file; nothing is written to it.
int RunRead(const GlobalOptions& global, const ReadOptions& options, Output& output);
// `verify`: the chip's flash compared with the image of a firmware file.
int RunVerify(const GlobalOptions& global, const VerifyOptions& options, Output& output);
int RunConvert(const std::string& firmware, const std::string& out, Output& output);
int RunInfo(const std::string& firmware, Output& output);
// `job create` and `job show` (job_commands.cpp).
struct JobCreateOptions {
    std::string firmware;
    std::string output;
    std::optional<std::string> name;  // default: the output's file name without .kjob
    std::vector<std::string> chips;   // "a7", "b7" or six hex digits; default: both A7 and B7
    std::optional<std::string> min_flash;
    bool from_chip = false;  // ids and flash size of the one attached chip
    std::vector<std::string> ports;
    bool auto_start = false;
    std::string notes;
    std::optional<std::string> records;  // where the job's runs are recorded
};
int RunJobCreate(const GlobalOptions& global, const JobCreateOptions& options, Output& output);
int RunJobShow(const std::string& file, Output& output);
// `records`: the summary of the records in `destination` ("" the default database), or their
// export, or (`status`) what waits in the spool (records_command.cpp).
struct RecordsOptions {
    std::string destination;
    std::string since;  // "2026-01-31" or a UTC time; "" all
    std::string job;
    bool csv = false;
    bool json = false;
    bool status = false;
};
int RunRecords(const RecordsOptions& options, Output& output);
// `udev-rule`: the rule for the USB ids given ("VID" or "VID:PID"), or for the chips attached
// now, on stdout or into a file written whole or not at all.
struct UdevRuleOptions {
    std::vector<std::string> ids;
    std::string output;        // empty: stdout
    std::string installed_as;  // the place its header names; default: the output's
};
int RunUdevRule(const GlobalOptions& global, const UdevRuleOptions& options, Output& output);

}  // namespace kestrun::cli
