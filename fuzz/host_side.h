// SPDX-License-Identifier: Apache-2.0
// The host side against chips that lie: a simulated bus whose chips, their timing and every
// answer come from an input, driven through the survey, the switch into upgrade mode, reattach
// and a whole upgrade under the manual clock, with the checks that must hold for any chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/recording.h"

namespace kestrun::fuzz {

struct HostSideResult {
    std::string finding;     // the first check that failed; empty when every check held
    bool succeeded = false;  // a run reported success
};

// Runs one input.
HostSideResult RunHostSide(const std::uint8_t* data, std::size_t size);

// An input whose chip is the one of a recording (its mode, identification bytes, flash size,
// busy polls and restarts as recorded) and that tells no lie: a seed that runs the conversation
// the recording shows.
std::vector<std::uint8_t> SeedFromRecording(const Recording& recording);

}  // namespace kestrun::fuzz
