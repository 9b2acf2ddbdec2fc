// SPDX-License-Identifier: Apache-2.0
// The host side against chips that lie (fuzz/host_side.h), on the inputs kept: the seed corpus
// (whose seeds come from the recordings of tests/cli/recordings) and what the fuzzer found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/recording.h"
#include "host_side.h"

namespace kestrun::testing {
namespace {

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HostSideTest, EverySeedHoldsAndTheRecordedOnesUpgrade) {
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KESTRUN_HOST_CORPUS_DIR)) {
        const std::vector<std::uint8_t> input = ReadBytes(entry.path());
        const fuzz::HostSideResult result = fuzz::RunHostSide(input.data(), input.size());
        EXPECT_EQ(result.finding, "") << entry.path();
        ++seeds;
    }
    EXPECT_GT(seeds, 0);

    // A recording's seed plays its chip without a lie: the upgrade succeeds, and the corpus
    // holds it under the recording's name.
    for (const auto& entry : std::filesystem::directory_iterator(KESTRUN_RECORDINGS_DIR)) {
        if (entry.path().extension() != ".krec") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        std::string error;
        const std::optional<Recording> recording = ParseRecording(text, error);
        ASSERT_TRUE(recording) << entry.path() << ": " << error;
        const std::vector<std::uint8_t> seed = fuzz::SeedFromRecording(*recording);
        const fuzz::HostSideResult result = fuzz::RunHostSide(seed.data(), seed.size());
        EXPECT_EQ(result.finding, "") << entry.path();
        EXPECT_TRUE(result.succeeded) << entry.path();
        const std::filesystem::path kept =
            std::filesystem::path(KESTRUN_HOST_CORPUS_DIR) / entry.path().stem();
        EXPECT_EQ(ReadBytes(kept), seed) << kept << " is not the seed of " << entry.path();
    }
}

}  // namespace
}  // namespace kestrun::testing
