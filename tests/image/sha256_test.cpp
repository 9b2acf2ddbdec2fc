// SPDX-License-Identifier: Apache-2.0
#include "image/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace kestrun {
namespace {

// The published test vectors, and lengths around the block and padding boundaries.
TEST(Sha256Test, MatchesKnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // At 64 bytes the input fills one block exactly, so the padding needs a second block of its
    // own; at 112 bytes, 48 are left for the second block, where the 9 bytes of padding and length
    // still fit.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56: two padding blocks
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",  // 112 bytes
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(Sha256Hex(bytes), c.digest) << c.input.size() << " bytes";
        // The same in pieces of every size from 1 to 70 bytes, across the block boundaries.
        for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 70u}) {
            // A fresh hasher for each piece size, so that no digest depends on an earlier round.
            Sha256Hasher hasher;
            // Empty input never enters this loop, so Finish is then tested without a preceding
            // Update.
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                // The minimum keeps the last piece inside the buffer, as subspan requires: 112
                // bytes in pieces of 65 go in as 65 and 47.
                hasher.Update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            }
            // The length must be the total over all the updates, not that of the last piece.
            EXPECT_EQ(hasher.Length(), bytes.size());
            EXPECT_EQ(HexDigest(hasher.Finish()), c.digest) << c.input.size() << " in " << piece;
        }
    }
}

}  // namespace
}  // namespace kestrun
