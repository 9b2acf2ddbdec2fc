// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun {

// Formats an elapsed time of `seconds` with `format` (string 103): "%M" becomes the minutes
// within the hour and "%S" the seconds within the minute, each at least two digits with
// leading zeros; every other character is copied. Hours are not shown, and a negative time
// gives negative fields (-5 s gives "00" and "-5").
std::string FormatElapsedTime(std::string_view format, std::int64_t seconds);

}  // namespace kestrun
