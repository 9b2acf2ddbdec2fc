// SPDX-License-Identifier: Apache-2.0
#include "text/nearest_word.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

TEST(NearestWordTest, SuggestsOnlyAWordWithinATypingSlip) {
    struct Case {
        const char* word;
        const char* nearest;  // nullptr: none
    };
    for (const Case c : {
             Case{"lsit", "list"},    // two neighbours swapped: one edit
             Case{"flsh", "flash"},   // one left out
             Case{"wacht", "watch"},  // swapped
             Case{"convret", "convert"},
             Case{"Info", "info"},
             Case{"lis", "list"},
             Case{"frobnicate", nullptr},
             Case{"in", nullptr},  // one edit of two letters is half the word
             Case{"", nullptr},
         }) {
        SCOPED_TRACE(c.word);
        const auto nearest = NearestWord(c.word, {"list", "flash", "watch", "convert", "info"});
        if (c.nearest == nullptr) {
            EXPECT_FALSE(nearest.has_value()) << *nearest;
        } else {
            EXPECT_EQ(nearest.value_or("-"), c.nearest);
        }
    }
    EXPECT_EQ(EditDistance("chips", "chisp"), 1u);
    EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(DidYouMean("chps", {"chips", "mode"}), "; did you mean 'chips'?");
    EXPECT_EQ(DidYouMean("zzz", {"chips", "mode"}), "");
}

}  // namespace
}  // namespace kestrun
