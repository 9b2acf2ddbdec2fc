// SPDX-License-Identifier: Apache-2.0
// Reading chips back: what `read`, `verify` and `flash --backup` share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/output.h"
#include "device/chip_link.h"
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

}  // namespace kestrun::cli
