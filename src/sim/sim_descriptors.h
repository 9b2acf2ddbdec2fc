// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sim_chip.h"

namespace kestrun {

// HID report descriptors of the simulated interfaces, byte for byte as a device would hand
// them over.
//
// A chip in firmware or upgrade mode: an unnumbered 8-byte feature report (the id-0 commands)
// followed by report id 1 with 8 bytes (0xF4 and the fallback). A chip that takes report id 1
// only declares report id 1 alone there. In updater mode: report id 1 with 8 bytes and report
// id 3 with 4095 bytes (the data reports).
std::vector<std::uint8_t> SimChipDescriptor(SimMode mode, bool id1_only);
// A boot keyboard: an 8-byte input report and a 1-byte output report, no feature report.
std::vector<std::uint8_t> SimKeyboardDescriptor();

}  // namespace kestrun
