// SPDX-License-Identifier: Apache-2.0
// The word a person most likely meant when they typed one that is not known: for messages
// such as "unknown command 'lsit'; did you mean 'list'?".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun {

// The number of single-character insertions, deletions, substitutions and swaps of two
// neighbouring characters that turn `a` into `b` (optimal string alignment distance).
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word`, when it is near enough to be a typing slip: at most two
// edits, and fewer than half of the word's characters. The first of equally near ones wins.
std::optional<std::string> NearestWord(std::string_view word,
                                       std::initializer_list<std::string_view> candidates);

// "; did you mean 'X'?" for the nearest candidate, or "" when none is near.
std::string DidYouMean(std::string_view word, std::initializer_list<std::string_view> candidates);

}  // namespace kestrun
