// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_state.h"

namespace kestrun {

// What a device survey found, for the window or the command line to show.
struct SurveyResult {
    // False when an upgrade was running: nothing was enumerated and nothing may change.
    bool ran = false;
    // Supported chips enumerated (also stored in DeviceCount).
    std::uint8_t count = 0;
    // False when the survey stopped at a chip that restarts into upgrade mode
    // (ModeSwitchPending is then set): `lines` holds the chips before it, no selection is made
    // and ChipLink.Connected keeps its value.
    bool complete = false;
    // One device-list line per chip handled, in list order ("Device01 - Flash：2.0 MB").
    std::vector<std::string> lines;
    std::vector<std::uint32_t> flash_sizes;
    // Per chip handled: it took the switch into upgrade mode (0xFC) and then answered as a chip
    // in upgrade mode does. A chip already in upgrade mode does so; so does one that keeps
    // answering for a moment before it leaves for its restart.
    std::vector<bool> switch_answered;
    // Interfaces whose probe failed on the way rather than being answered (ChipLink::
    // ProbeFailed): they may be chips.
    std::vector<std::string> probe_failed;
};

// Brings the picture of the attached chips up to date: enumerates them, records them in
// DeviceSlots, switches each into upgrade mode and reads its flash size. Does nothing while
// UpgradeBusy is set. Sleeps 100 ms per chip (and 100 ms more after an accepted 0xFC) on the
// link's clock.
SurveyResult DeviceSurvey(DeviceState& state);

// "%0.2d - Flash：..." (at least two digits) for list position `position` (from 0) and a flash size
// in bytes.
std::string FormatFlashLine(int position, std::uint32_t size);

}  // namespace kestrun
