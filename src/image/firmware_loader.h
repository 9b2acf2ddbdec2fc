// SPDX-License-Identifier: Apache-2.0
// Loading a firmware file into the image store: the one operation behind the window's
// Select Firmware button and the command line.
//
// The kind of file is told by its extension alone, compared without case:
//   .bin  an image in the store's layout, taken byte for byte (nothing is checked);
//   .hex  Intel HEX; bytes 3-5 of its 64 KiB space decide the form:
//         all three 0xFF: header-carrying, header at 0xEFD0-0xEFFF and code from 0xF000
//                         (0xF000 <= n <= 0xFC00);
//         otherwise:      raw code from 0, under DefaultImageHeader (n <= 0xFC00).
// The store is cleared first, whatever the outcome: it ends either loaded or empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string_view>

#include "image/image_store.h"
#include "image/intel_hex.h"
#include "image/load_result.h"

namespace kestrun {

// The greatest code length that a .hex file may give.
inline constexpr uint32_t kMaxHexCodeLength = 0xFC00;
// Header-carrying .hex: where the header and the code stand in the 64 KiB space.
inline constexpr uint32_t kHexHeaderAddress = 0xEFD0;
inline constexpr uint32_t kHexCodeAddress = 0xF000;

// Clears `store`, then loads the file at `path` into it. On failure the store is empty and
// `message` is the text to show the user.
LoadResult LoadFirmware(const std::filesystem::path& path, ImageStore& store);

// True when the extension names a kind of firmware file (.bin or .hex, in any case).
bool IsFirmwareFileName(const std::filesystem::path& path);

// What the path field shows after a load: the file's full path, the "select firmware"
// prompt, or what it showed before.
enum class PathFieldAfterLoad { ShowPath, ShowPrompt, Unchanged };
PathFieldAfterLoad PathFieldAfter(LoadStatus status);

// The first step of LoadFirmware, for reading a file in parts rather than loading it: opens
// `path` with the same refusals (the extension, not a regular file, cannot be opened); `bin`
// tells the kind of file by its extension.
LoadResult OpenFirmwareFile(const std::filesystem::path& path, std::ifstream& file, bool& bin);
// Gives an open failure without a reason the one LoadFirmware gives a file that cannot be read.
void NameReadFailure(LoadResult& result);

// The steps of LoadFirmware after the file is open; `store` must already be cleared.
// A .bin stream: its size is taken by seeking to its end (a file larger than the store is
// refused), then read in one go. MeasureBinImage is that first step alone; it leaves the
// stream at its start.
LoadResult MeasureBinImage(std::istream& in, std::uint64_t& size);
LoadResult LoadBinImage(std::istream& in, ImageStore& store);
// Intel HEX text, from a stream or from memory.
LoadResult LoadHexImage(std::istream& in, ImageStore& store);
LoadResult LoadHexImage(std::string_view text, ImageStore& store);

}  // namespace kestrun
