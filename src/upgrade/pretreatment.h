// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/chip_link.h"
#include "device/device_state.h"
#include "upgrade/upgrade_view.h"

namespace kestrun {

// The updater image that pretreatment writes into a chip, with whether it is the stand-in
// that only simulated chips can use.
struct UpdaterImage {
    std::vector<std::uint8_t> Bytes;
    bool StandIn = false;
};

// Its length travels as a 16-bit count.
inline constexpr std::size_t kMaxUpdaterLength = 0xFFFF;

// True when `bytes` can be sent as an updater image (1 to 65,535 bytes).
bool UpdaterImageFits(std::span<const std::uint8_t> bytes);

// The updater image embedded in this build.
UpdaterImage EmbeddedUpdater();

// An updater image supplied at run time, taken byte for byte from `path`. On failure (the
// file cannot be read, is empty or longer than 65,535 bytes) returns nothing and sets `error`.
std::optional<UpdaterImage> ReadUpdaterImage(const std::filesystem::path& path, std::string& error);

// Command 0xB5 for address 0xFF01 under report id 1 only (byte 5 zero). True when the chip
// answers 0x13 and so needs no pretreatment.
bool PretreatmentProbe(ChipLink& link);

// Writes the updater image into the chip from address 0, reads it back and compares it, makes
// the chip restart twice and finds it again each time (ReattachChip). Logs its caption and
// its done or fail mark (and on failure the help text), moves the progress bar. The stand-in
// updater is never written into a chip on a bus that is not simulated.
bool RunPretreatment(DeviceState& state, UpgradeView& view, const UpdaterImage& updater);

}  // namespace kestrun
