// SPDX-License-Identifier: Apache-2.0
// Image layout, sums, the image store and the embedded updater image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "image/image_layout.h"
#include "image/image_store.h"
#include "image/updater_image.h"

namespace kestrun {
namespace {

using ::testing::ElementsAreArray;

// Checks the image format byte by byte: a 48-byte header, the code, then the header sum and the
// code sum, both high byte first. Most layout tests go through BuildDefaultImage, which writes
// header and code into an ImageStore and then finishes it, and compare the result with bytes
// spelled out through Bytes and Concat. The store tests cover erased reads, refusals and raw
// assignment. The last test holds the embedded updater image to the same header layout.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) {
    return bytes;
}

// Joins the parts in order, so an expected image can be written field by field.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Places DefaultImageHeader and `code` and finishes the image.
void BuildDefaultImage(ImageStore& store, const std::vector<uint8_t>& code) {
    // A failed ASSERT leaves only this helper, not the calling test; the test goes on with the
    // failure recorded.
    ASSERT_TRUE(store.Write(0, DefaultImageHeader()));
    ASSERT_TRUE(store.Write(kCodeOffset, code));
    // Finishing comes last because the sums cover the header and code already written.
    ASSERT_TRUE(store.FinishImage(static_cast<uint32_t>(code.size())));
}

TEST(ImageLayout, ThreeCodeBytesGiveTheDocumentedImage) {
    ImageStore store;
    BuildDefaultImage(store, {0x02, 0x00, 0x03});
    // The header sum is 0x249F = 9375: length bytes 0 + 3, four 0xFF (1020), flag 0xC0 (192) and
    // the last 32 bytes of 0xFF (8160). The code sum is 2 + 0 + 3 = 5.
    const auto expected = Concat({{0x3C, 0xC3, 0x00, 0x03},
                                  {0xFF, 0xFF, 0xFF, 0xFF},
                                  {0xC0, 0x00, 0x00, 0x00},
                                  std::vector<uint8_t>(36, 0xFF),
                                  {0x02, 0x00, 0x03},
                                  {0x24, 0x9F, 0x00, 0x05}});
    EXPECT_EQ(store.ImageLength(), 55u);
    EXPECT_THAT(store.Image(), ElementsAreArray(expected));
}

TEST(ImageLayout, NoCodeGivesA52ByteImage) {
    ImageStore store;
    BuildDefaultImage(store, {});
    // The slices below need the full 52 bytes, so a wrong length has to stop the test here.
    ASSERT_EQ(store.ImageLength(), 52u);
    const auto image = store.Image();
    EXPECT_THAT(image.subspan(0, 4), ElementsAreArray(Bytes({0x3C, 0xC3, 0x00, 0x00})));
    EXPECT_THAT(image.subspan(48), ElementsAreArray(Bytes({0x24, 0x9C, 0x00, 0x00})));
}

TEST(ImageLayout, HeaderSumOfUpdaterAndSpareImageHeaders) {
    struct Case {
        uint16_t codeLength;
        uint8_t flag;
        uint16_t headerSum;
    };
    // 25311 is 0x62DF, so its sum is 0x62 + 0xDF + 1020 + 0x80 + 8160 = 9629 = 0x259D. The second
    // case changes both the length bytes and the flag.
    for (const Case c : {Case{25311, 0x80, 0x259D}, Case{25986, 0xC0, 0x2583}}) {
        auto header = DefaultImageHeader(c.codeLength);
        header[ImageHeader::kFlagsOffset] = c.flag;
        EXPECT_EQ(HeaderSum(header), c.headerSum) << "code length " << c.codeLength;
    }
}

TEST(ImageLayout, HeaderSumLeavesOutTheMagicAndBytes12To15) {
    const auto header = DefaultImageHeader(0x1234);
    const uint16_t base = HeaderSum(header);
    for (std::size_t i = 0; i < ImageHeader::kSize; ++i) {
        auto changed = header;
        // The XOR changes a byte by a nonzero amount of at most 255, so a 16-bit sum that includes
        // the byte cannot stay the same.
        changed[i] ^= 0x5A;
        const bool summed = i >= 2 && !(i >= 12 && i <= 15);
        EXPECT_EQ(HeaderSum(changed) != base, summed) << "header byte " << i;
    }
}

TEST(ImageLayout, CodeSumWrapsModulo65536) {
    ImageStore store;
    // Only the low 16 bits of the total are kept, so the image ends in 04 00.
    BuildDefaultImage(store, std::vector<uint8_t>(0xFC00, 0xFF));  // 0xFC00 * 0xFF = 0xFB0400
    const auto image = store.Image();
    ASSERT_EQ(image.size(), 0xFC00u + 52);
    EXPECT_THAT(image.subspan(2, 2), ElementsAreArray(Bytes({0xFC, 0x00})));
    EXPECT_THAT(image.last(2), ElementsAreArray(Bytes({0x04, 0x00})));
}

TEST(ImageLayout, FinishImageWritesTheLengthOverWhateverStoodThere) {
    ImageStore store;
    std::array<uint8_t, ImageHeader::kSize> header{};
    for (std::size_t i = 0; i < header.size(); ++i) {
        header[i] = static_cast<uint8_t>(i * 7);
    }
    // A wrong length is planted on purpose; FinishImage has to replace it with 00 05 and leave the
    // other header bytes alone, even the magic.
    header[2] = 0xAB;
    header[3] = 0xCD;
    ASSERT_TRUE(store.Write(0, header));
    ASSERT_TRUE(store.Write(kCodeOffset, Bytes({1, 2, 3, 4, 5})));
    ASSERT_TRUE(store.FinishImage(5));

    auto expectedHeader = header;
    expectedHeader[2] = 0x00;
    expectedHeader[3] = 0x05;
    // The expected sum is taken over the corrected header, so summing before the length is written
    // would fail here.
    const uint16_t sum = HeaderSum(expectedHeader);
    const auto expected =
        Concat({std::vector<uint8_t>(expectedHeader.begin(), expectedHeader.end()),
                {1, 2, 3, 4, 5},
                {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum & 0xFF), 0x00, 15}});
    EXPECT_THAT(store.Image(), ElementsAreArray(expected));
}

TEST(ImageStore, ReadsLikeABufferPresetTo0xFF) {
    ImageStore store;
    EXPECT_EQ(store.ImageLength(), 0u);
    EXPECT_TRUE(store.Image().empty());
    EXPECT_EQ(store.At(0), 0xFF);
    // Reading beyond the capacity is allowed too and yields the erased value.
    EXPECT_EQ(store.At(ImageStore::kCapacity + 5), 0xFF);

    BuildDefaultImage(store, {0x12, 0x34});
    EXPECT_EQ(store.ImageLength(), 54u);
    EXPECT_EQ(store.At(48), 0x12);
    // The image is 48 + 2 + 4 bytes long, so offset 53 is its last byte; 0x12 + 0x34 = 0x46.
    EXPECT_EQ(store.At(53), 0x46);  // last byte: CodeSum 0x0046, low byte
    EXPECT_EQ(store.At(54), 0xFF);
    EXPECT_EQ(store.At(ImageStore::kCapacity - 1), 0xFF);

    store.ClearImage();
    EXPECT_EQ(store.ImageLength(), 0u);
    EXPECT_TRUE(store.Image().empty());
    EXPECT_EQ(store.At(0), 0xFF);
    EXPECT_EQ(store.At(48), 0xFF);
}

TEST(ImageStore, RefusesWhatTheBufferCannotHold) {
    ImageStore store;
    const std::vector<uint8_t> two = {1, 2};
    // The second byte would fall just past the end, so the write as a whole is refused.
    EXPECT_FALSE(store.Write(ImageStore::kCapacity - 1, two));
    EXPECT_TRUE(store.Write(0, two));
    // 0x10000 does not fit the two length bytes. The refusal leaves the length at 0, while the
    // bytes written before it can still be read.
    EXPECT_FALSE(store.FinishImage(0x10000));
    EXPECT_EQ(store.ImageLength(), 0u);
    EXPECT_EQ(store.At(0), 1);
}

TEST(ImageStore, AssignedImageIsTakenByteForByte) {
    ImageStore store;
    const std::vector<uint8_t> bytes = {0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0x00};
    // These six bytes have no valid header or sums, which shows that assignment neither checks nor
    // finishes an image.
    ASSERT_TRUE(store.AssignImage(std::vector<uint8_t>(bytes)));
    EXPECT_EQ(store.ImageLength(), bytes.size());
    EXPECT_THAT(store.Image(), ElementsAreArray(bytes));
    EXPECT_EQ(store.At(bytes.size()), 0xFF);
}

TEST(UpdaterImage, StandInHasTheUpdaterLayout) {
    const auto image = EmbeddedUpdaterImage();
    if (!UpdaterImageIsStandIn()) {
        GTEST_SKIP() << "a real updater image is embedded";
    }
    // The fixed-size slices below are only valid at the expected length.
    ASSERT_EQ(image.size(), kStandInUpdaterLength);
    const auto header = image.first<ImageHeader::kSize>();
    const auto expectedHeader = Concat({{0x3C, 0xC3, 0x62, 0xDF},  // 25,311 code bytes
                                        {0xFF, 0xFF, 0xFF, 0xFF},
                                        {0x80, 0x00, 0x00, 0x00},
                                        std::vector<uint8_t>(36, 0xFF)});
    EXPECT_THAT(header, ElementsAreArray(expectedHeader));
    EXPECT_EQ(HeaderSum(header), 0x259D);
    // The header sum is present, but FF FF stands where a finished image has its code sum.
    EXPECT_THAT(image.last(4), ElementsAreArray(Bytes({0x25, 0x9D, 0xFF, 0xFF})));

    // Two long jumps, each into the code.
    const auto code = image.subspan(kCodeOffset, kStandInUpdaterCodeLength);
    for (std::size_t at : {0u, 3u}) {
        EXPECT_EQ(code[at], 0x02) << "code byte " << at;
        const uint32_t target = static_cast<uint32_t>(code[at + 1] << 8 | code[at + 2]);
        // The two jumps take three bytes each, so a target below 6 would land in the jumps
        // themselves.
        EXPECT_GE(target, 6u);
        EXPECT_LT(target, kStandInUpdaterCodeLength);
    }
    // The filler is not left erased, so a missing erase or a lost byte shows at verify.
    std::size_t erased = 0;
    for (uint8_t byte : code) {
        erased += byte == 0xFF;
    }
    // For the 25,311 bytes named in the header the limit is 395, so scattered 0xFF bytes in the
    // filler are accepted.
    EXPECT_LT(erased, code.size() / 64);
}

}  // namespace
}  // namespace kestrun
