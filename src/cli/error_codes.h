// SPDX-License-Identifier: Apache-2.0
// The stable error codes of kestrun-cli's JSON output: the `code` of an "error" event and the
// `error` of a failed "result". Each code keeps its name and its exit status for good; new
// codes are added at the end of the table (and to the README's table).
#pragma once

#include <iterator>
#include <string_view>

namespace kestrun::cli {

enum class ErrorCode {
    Usage,              // 2: an unknown option, a missing argument
    UnknownCommand,     // 2
    BadValue,           // 2: an option's value out of its range
    SimSetting,         // 2: a bad --sim setting
    TraceClash,         // 2: the trace or recording file is an input or another output
    TraceOpen,          // 2: the trace or recording file cannot be created
    NoBackend,          // 3: no hardware backend
    NoChip,             // 3: no supported chip
    NoSuchDevice,       // 3: no chip N
    ModeSwitchTimeout,  // 3: a chip did not come back in upgrade mode
    FirmwareOpen,       // 4: "Open firmware failed!"
    FirmwareType,       // 4: "Wrong firmware type!"
    FirmwareRange,      // 4: "Range Error!"
    FirmwareFormat,     // 4: a malformed record
    FirmwareTooLarge,   // 4: a .bin larger than any image
    FirmwareEmpty,      // 4: an empty image
    UpdaterFile,        // 4: an --updater file that cannot be one
    OutputIsInput,      // 4: convert onto its own firmware file
    OutputWrite,        // 4: convert's output cannot be written
    OutputLost,         // 5: the trace or the output could not be written
    Stopped,            // 128 + N: stopped by signal N
    UpgradeFailed,      // 1: a phase of the upgrade failed
    UpdaterStandIn,     // 1: pretreatment of a real chip with only the built-in stand-in
    ImageTooLarge,      // 1: the image is longer than the chip's flash; nothing was erased
    StartFailed,        // 1: the upgrade could not be started
    ReadFailed,         // 1: the chip's flash could not be read back (or saved)
    Differs,            // 1: verify found the chip's flash unlike the image
    BackupFailed,       // 1: flash --backup could not save the installed image; nothing erased
    LockPlace,          // 3: the folder of the port locks is not safe; no chip was touched
    JobFile,            // 4: the job file cannot be read or is not a job
    JobMismatch,        // 4: a file of the job does not match its length and SHA-256
    ChipNotForJob,      // 1: the chip is not one the job is for; nothing was erased
    ReplayDiffers,      // 1: a request of the replay differed from the recording's
    ReplayUnfinished,   // 1: the replay ended before the recording's last exchange
};

struct ErrorCodeInfo {
    ErrorCode code;
    std::string_view name;
    int exit;  // the exit status it ends the program with (Stopped: 128 + N)
};

inline constexpr ErrorCodeInfo kErrorCodes[] = {
    {ErrorCode::Usage, "usage", 2},
    {ErrorCode::UnknownCommand, "unknown_command", 2},
    {ErrorCode::BadValue, "bad_value", 2},
    {ErrorCode::SimSetting, "sim_setting", 2},
    {ErrorCode::TraceClash, "trace_clash", 2},
    {ErrorCode::TraceOpen, "trace_open", 2},
    {ErrorCode::NoBackend, "no_backend", 3},
    {ErrorCode::NoChip, "no_chip", 3},
    {ErrorCode::NoSuchDevice, "no_such_device", 3},
    {ErrorCode::ModeSwitchTimeout, "mode_switch_timeout", 3},
    {ErrorCode::FirmwareOpen, "firmware_open", 4},
    {ErrorCode::FirmwareType, "firmware_type", 4},
    {ErrorCode::FirmwareRange, "firmware_range", 4},
    {ErrorCode::FirmwareFormat, "firmware_format", 4},
    {ErrorCode::FirmwareTooLarge, "firmware_too_large", 4},
    {ErrorCode::FirmwareEmpty, "firmware_empty", 4},
    {ErrorCode::UpdaterFile, "updater_file", 4},
    {ErrorCode::OutputIsInput, "output_is_input", 4},
    {ErrorCode::OutputWrite, "output_write", 4},
    {ErrorCode::OutputLost, "output_lost", 5},
    {ErrorCode::Stopped, "stopped", 130},
    {ErrorCode::UpgradeFailed, "upgrade_failed", 1},
    {ErrorCode::UpdaterStandIn, "updater_stand_in", 1},
    {ErrorCode::ImageTooLarge, "image_too_large", 1},
    {ErrorCode::StartFailed, "start_failed", 1},
    {ErrorCode::ReadFailed, "read_failed", 1},
    {ErrorCode::Differs, "differs", 1},
    {ErrorCode::BackupFailed, "backup_failed", 1},
    {ErrorCode::LockPlace, "lock_place", 3},
    {ErrorCode::JobFile, "job_file", 4},
    {ErrorCode::JobMismatch, "job_mismatch", 4},
    {ErrorCode::ChipNotForJob, "chip_not_for_job", 1},
    {ErrorCode::ReplayDiffers, "replay_differs", 1},
    {ErrorCode::ReplayUnfinished, "replay_unfinished", 1},
};

constexpr const ErrorCodeInfo& Info(ErrorCode code) {
    for (const ErrorCodeInfo& info : kErrorCodes) {
        if (info.code == code) {
            return info;
        }
    }
    return kErrorCodes[0];
}

// Every code is in the table, once, in the order of the enumeration (when adding a code, name
// the new last one here).
constexpr bool ErrorTableComplete() {
    for (std::size_t i = 0; i < std::size(kErrorCodes); ++i) {
        if (static_cast<std::size_t>(kErrorCodes[i].code) != i) {
            return false;
        }
    }
    return std::size(kErrorCodes) == static_cast<std::size_t>(ErrorCode::ReplayUnfinished) + 1;
}
static_assert(ErrorTableComplete());

}  // namespace kestrun::cli
