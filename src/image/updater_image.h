// SPDX-License-Identifier: Apache-2.0
// The updater image that pretreatment writes into a chip before the firmware.
//
// The build embeds either a real updater image (CMake option KESTRUN_UPDATER_IMAGE) or,
// when none is given, a stand-in of the same layout that only the simulated chip can use:
// 25,363 bytes, code length 25,311, header byte 8 = 0x80, HeaderSum 0x259D, CodeSum field
// FF FF, two long jumps as code bytes 0-5. Writing the stand-in into a real chip would leave
// it without working firmware, so the upgrade engine refuses that.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun {

inline constexpr uint32_t kStandInUpdaterLength = 25363;
inline constexpr uint32_t kStandInUpdaterCodeLength = 25311;
inline constexpr uint16_t kUpdaterHeaderSum = 0x259D;

// The embedded updater image, byte for byte.
std::span<const uint8_t> EmbeddedUpdaterImage();

// True when the embedded updater image is the stand-in.
bool UpdaterImageIsStandIn();

}  // namespace kestrun
