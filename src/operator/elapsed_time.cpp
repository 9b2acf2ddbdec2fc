// SPDX-License-Identifier: Apache-2.0
#include "operator/elapsed_time.h"

#include <cstdio>

namespace kestrun {

// Expands "%M" and "%S" in one pass over the format, so inserted digits are not scanned again.
std::string FormatElapsedTime(std::string_view format, std::int64_t seconds) {
    // For 3725 s this gives 62 - 1 * 60 = 2, and the seconds are 3725 - 62 * 60 = 5.
    const std::int64_t minutes = seconds / 60 - seconds / 3600 * 60;
    const std::int64_t secs = seconds - seconds / 60 * 60;
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A "%" at the end or before another character is copied unchanged.
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == 'M' || format[i + 1] == 'S')) {
            char field[24];
            std::snprintf(field, sizeof field, "%02lld",
                          static_cast<long long>(format[i + 1] == 'M' ? minutes : secs));
            out += field;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace kestrun
