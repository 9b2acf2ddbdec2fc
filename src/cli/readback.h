// SPDX-License-Identifier: Apache-2.0
// Reading chips back: what `read`, `verify` and `flash --backup` share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "device/chip_link.h"
#include "line/station.h"
#include "upgrade/flash_reader.h"

namespace kestrun::cli {

// The name a read-back image is saved under: `<port>-<UTC time>-<first 12 hex digits of its
// SHA-256>.bin`, the port with any character but letters, digits, '-' and '.' as '_'.
std::string BackupName(std::string_view port, std::chrono::system_clock::time_point when,
                       std::span<const std::uint8_t> bytes);

// Reads the installed image of the chip at `path` (ReadInstalled) with a progress bar.
InstalledRead ReadChipWithBar(ChipLink& link, const std::string& path, bool whole_flash,
                              Output& output);

// Writes `bytes` to `file` whole or not at all; on failure returns the reason.
std::optional<std::string> SaveRead(const std::string& file, std::span<const std::uint8_t> bytes);

// What `list --verbose` tells of the installed image of the open chip: `updater` says it runs
// the updater (read through windows), otherwise through read blocks once the flash access
// set-up is made. Only the header and the trailer are read, or with `hash` the whole image
// (then the code sum is checked and the SHA-256 told). A chip whose read block is refused
// runs its firmware: nothing is read from it, and no 0xFC is sent.
struct InstalledSummary {
    nlohmann::ordered_json json;  // the "installed" field of the chip event
    std::string text;             // the line of the text output
};
InstalledSummary DescribeInstalled(ChipLink& link, bool updater, bool hash);

// `flash --backup DIR`: the installed image of every chip upgraded, read before anything is
// erased into DIR/BackupName(...). Any thread.
class Backups {
  public:
    Backups(std::string dir, Output& output) : dir_(std::move(dir)), output_(output) {}
    // The hook of SharedState::BeforeChange and Station::Hooks::before_change: reads the open
    // chip's installed image and saves it; a reason when it could not.
    std::function<std::optional<std::string>(ChipLink&)> Hook();
    // The backup made for the record's port, into the record.
    void Name(line::RunRecord& record) const;

  private:
    std::optional<std::string> Save(ChipLink& link);

    const std::string dir_;
    Output& output_;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> saved_;  // port: file, SHA-256
};

}  // namespace kestrun::cli
