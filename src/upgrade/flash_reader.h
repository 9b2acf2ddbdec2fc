// SPDX-License-Identifier: Apache-2.0
// Reading a chip's flash back without changing it: in upgrade mode through read-block
// commands (0xF7) after the flash access set-up, in updater mode through transfer windows
// (0xE7) and data reports. Nothing here erases or writes flash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/chip_link.h"

namespace kestrun {

// How a chip's flash is read back.
enum class ReadWay {
    Blocks,   // upgrade mode: 0xF7 under id 0, eight bytes an answer
    Windows,  // updater mode: 0xE7 under id 1, 4095 bytes a data report
};

// Tells how the open chip is read: windows when it runs the updater (PretreatmentProbe),
// blocks otherwise. In upgrade mode the flash access set-up is made, once.
ReadWay PrepareRead(ChipLink& link);

// Bytes done so far of `total`, after every block or data report.
using ReadProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// Reads `out.size()` bytes of flash from `address` into `out`. False at the first exchange
// that did not go through.
bool ReadFlash(ChipLink& link, ReadWay way, std::uint32_t address, std::span<std::uint8_t> out,
               const ReadProgress& progress = {});

// The extent of the image whose 48-byte header is `header`: code length + 52 when it holds
// the image magic, nothing otherwise.
std::optional<std::uint32_t> ImageExtent(std::span<const std::uint8_t> header);

// What a read of the installed image found.
struct InstalledRead {
    bool ok = false;
    std::string failure;  // why not, for people
    ReadWay way = ReadWay::Blocks;
    bool image = false;            // the flash starts with an image header
    std::uint32_t flash_size = 0;  // as the chip reports it; 0 when not asked
    std::vector<std::uint8_t> bytes;
};

// Reads the installed image of the open chip: its header, then the whole image (header, code,
// trailer) when the header holds the image magic, else (or with `whole_flash`) as many bytes
// as the flash size the chip reports.
InstalledRead ReadInstalled(ChipLink& link, bool whole_flash, const ReadProgress& progress = {});

}  // namespace kestrun
