// SPDX-License-Identifier: Apache-2.0
// What the benchmarks of the production views share: the percentiles of their timings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrun::bench {

// The `p` percentile (0 to 1) of `values`, the nearest rank: p 0.5 is the median, 1 the
// greatest value; 0 without values.
inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace kestrun::bench
