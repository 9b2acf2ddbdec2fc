// SPDX-License-Identifier: Apache-2.0
#include "text/nearest_word.h"

#include <algorithm>
#include <vector>

namespace kestrun {

// Finds which known word a mistyped one is closest to. EditDistance counts the edits between two
// words by filling a table row by row, NearestWord runs it against each candidate and keeps the
// closest one within its limits, and DidYouMean turns that result into text to append to a
// message.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    const std::size_t columns = b.size() + 1;
    // Three rows of the distance table: two rows back (for swaps), the last and the current.
    std::vector<std::size_t> before(columns), last(columns), row(columns);
    for (std::size_t j = 0; j < columns; ++j) {
        last[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j < columns; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        // After the two swaps, before holds row i - 1 and last holds row i; row is left with stale
        // cells that the next pass overwrites.
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

std::optional<std::string> NearestWord(std::string_view word,
                                       std::initializer_list<std::string_view> candidates) {
    std::optional<std::string> nearest;
    std::size_t best = 0;
    for (std::string_view candidate : candidates) {
        const std::size_t distance = EditDistance(word, candidate);
        // For the four-letter "lsit", distance 1 passes (2 < 4) but distance 2 does not (4 < 4
        // fails). The strict comparison with best keeps the earlier of equal candidates.
        if (distance <= 2 && 2 * distance < word.size() && (!nearest || distance < best)) {
            nearest = std::string(candidate);
            best = distance;
        }
    }
    return nearest;
}

std::string DidYouMean(std::string_view word, std::initializer_list<std::string_view> candidates) {
    const std::optional<std::string> nearest = NearestWord(word, candidates);
    return nearest ? "; did you mean '" + *nearest + "'?" : std::string{};
}

}  // namespace kestrun
