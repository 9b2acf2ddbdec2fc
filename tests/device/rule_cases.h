// SPDX-License-Identifier: Apache-2.0
// The request rules case by case: an interface's declared feature reports against the report
// id and length of a request. Shared by the simulated bus's tests and the hidraw test bed's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/hid_rules.h"
#include "sim/sim_chip.h"

namespace kestrun::testing {

struct RuleCase {
    const char* name;
    bool keyboard;  // else a chip in `mode`
    SimMode mode;
    bool id1_only;
    std::uint8_t id;
    std::size_t length;
    Refusal refusal;
};

// Firmware and upgrade mode declare id 0 and id 1 with 8 bytes; the updater id 1 with 8 and
// id 3 with 4095; a chip taking id 1 only, id 1 alone; a keyboard, no feature report.
inline const RuleCase kRuleCases[] = {
    {"firmware id 0", false, SimMode::Firmware, false, 0, 9, Refusal::None},
    {"firmware id 1", false, SimMode::Firmware, false, 1, 9, Refusal::None},
    {"firmware id 0 shorter", false, SimMode::Firmware, false, 0, 5, Refusal::None},
    {"firmware id 0 too long", false, SimMode::Firmware, false, 0, 10, Refusal::Oversize},
    {"firmware id 2", false, SimMode::Firmware, false, 2, 9, Refusal::Undeclared},
    {"upgrade data report", false, SimMode::Upgrade, false, 3, 4096, Refusal::Undeclared},
    {"updater id 0", false, SimMode::Updater, false, 0, 9, Refusal::Undeclared},
    {"updater id 1", false, SimMode::Updater, false, 1, 9, Refusal::None},
    {"updater data report", false, SimMode::Updater, false, 3, 4096, Refusal::None},
    {"updater id 1 as long as a data report", false, SimMode::Updater, false, 1, 4096,
     Refusal::Oversize},
    {"id-1-only chip, id 0", false, SimMode::Upgrade, true, 0, 9, Refusal::Undeclared},
    {"id-1-only chip, id 1", false, SimMode::Upgrade, true, 1, 9, Refusal::None},
    {"keyboard id 0", true, SimMode::Firmware, false, 0, 9, Refusal::Undeclared},
};

}  // namespace kestrun::testing
