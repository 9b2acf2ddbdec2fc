// SPDX-License-Identifier: Apache-2.0
// The Intel HEX reader: values, placement, the high-water mark, and refusal of bad records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hex_test_support.h"
#include "image/intel_hex.h"

namespace kestrun {
namespace {

using test::DataRecord;
using test::HexRecord;
using ::testing::HasSubstr;

// Runs HEX text through the reader and checks the status, the message, the high-water mark `n` and
// the bytes placed. Parse handles a whole text at once and returns the result together with the
// space it filled. Most tests build valid records with the shared helpers and write bad ones by
// hand. The last test feeds IntelHexParser the same text in pieces, calls Finish, and expects
// exactly what Parse gave.
struct Parsed {
    HexParseResult result;
    std::unique_ptr<HexSpace> space = std::make_unique<HexSpace>();
};

// Each call gets a new space, so bytes from one text cannot show up in the next; the caller owns
// it through the returned value.
Parsed Parse(std::string_view text) {
    Parsed parsed;
    parsed.result = ParseIntelHex(text, *parsed.space);
    return parsed;
}

TEST(HexValue, DigitsOfEitherCase) {
    // No digits count as 0, not as an error.
    EXPECT_EQ(HexValue(""), 0u);
    EXPECT_EQ(HexValue("0"), 0u);
    EXPECT_EQ(HexValue("9"), 9u);
    EXPECT_EQ(HexValue("fF"), 0xFFu);
    EXPECT_EQ(HexValue("1a2B"), 0x1A2Bu);
    EXPECT_EQ(HexValue("FFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(HexValue("g"), std::nullopt);
    EXPECT_EQ(HexValue("1 "), std::nullopt);
    // Eight digits fill 32 bits; a ninth is refused rather than wrapped.
    EXPECT_EQ(HexValue("123456789"), std::nullopt);
}

TEST(ParseIntelHex, PlacesDataAndRaisesTheHighWaterMark) {
    const auto parsed = Parse(":0600000002000302000FE4\n:00000001FF\n");
    ASSERT_EQ(parsed.result.status, LoadStatus::Ok) << parsed.result.message;
    // The mark is one past the highest address written: bytes 0 to 5 give 6.
    EXPECT_EQ(parsed.result.n, 6u);
    const HexSpace& space = *parsed.space;
    EXPECT_EQ(space[0], 0x02);
    EXPECT_EQ(space[5], 0x0F);
    EXPECT_EQ(space[6], 0xFF);
    EXPECT_EQ(space[0xFFFF], 0xFF);
}

TEST(ParseIntelHex, LaterRecordsWinWhereTheyOverlapInAnyOrder) {
    const std::string text =
        DataRecord(0x0010, {0xA0, 0xA1, 0xA2, 0xA3}) + "\n" + DataRecord(0x0000, {0x01, 0x02}) +
        "\n" + DataRecord(0x0012, {0xB2, 0xB3, 0xB4}) + "\n" + std::string(test::kEndRecord) + "\n";
    const auto parsed = Parse(text);
    ASSERT_EQ(parsed.result.status, LoadStatus::Ok) << parsed.result.message;
    // The last record ends at 0x12 + 3 = 0x15. The record at address 0 in between does not lower
    // the mark.
    EXPECT_EQ(parsed.result.n, 0x15u);
    const HexSpace& space = *parsed.space;
    EXPECT_EQ(space[0x10], 0xA0);
    EXPECT_EQ(space[0x11], 0xA1);
    EXPECT_EQ(space[0x12], 0xB2);
    EXPECT_EQ(space[0x14], 0xB4);
    // Gaps between records keep the erased value.
    EXPECT_EQ(space[0x02], 0xFF);
}

TEST(ParseIntelHex, EmptyDataRecordRaisesTheMarkOnly) {
    // A space is enough to separate two records, and a text without an end record still loads.
    const auto parsed = Parse(DataRecord(0xF000, {}) + " " + DataRecord(0x0000, {0x11}));
    ASSERT_EQ(parsed.result.status, LoadStatus::Ok) << parsed.result.message;
    EXPECT_EQ(parsed.result.n, 0xF000u);
    EXPECT_EQ((*parsed.space)[0xF000], 0xFF);
}

TEST(ParseIntelHex, RecordsOf255DataBytesLoad) {
    const auto data = test::CodeBytes(255);
    const auto parsed = Parse(DataRecord(0x0100, data));
    ASSERT_EQ(parsed.result.status, LoadStatus::Ok) << parsed.result.message;
    // The mark is 0x1FF, one past the last of the 255 bytes, the most a one-byte count can
    // express.
    EXPECT_EQ(parsed.result.n, 0x100u + 255);
    EXPECT_EQ((*parsed.space)[0x100], data[0]);
    EXPECT_EQ((*parsed.space)[0x100 + 254], data[254]);
}

TEST(ParseIntelHex, DataPastTheSpaceRaisesTheMarkBeyondIt) {
    const auto parsed = Parse(DataRecord(0xFFFC, test::CodeBytes(8)));
    ASSERT_EQ(parsed.result.status, LoadStatus::Ok) << parsed.result.message;
    // 0xFFFC + 8 = 0x10004. The first four bytes fill the space up to 0xFFFF; the other four only
    // raise the mark, and the status stays Ok.
    EXPECT_EQ(parsed.result.n, 0x10004u);
    EXPECT_EQ((*parsed.space)[0xFFFF], test::CodeBytes(8)[3]);
}

// A bad record on line 3 ends the parse with a message that names the line.
TEST(ParseIntelHex, RefusesBadRecordsNamingTheLine) {
    const std::string good = DataRecord(0x0000, {0x02, 0x00, 0x03}) + "\n" +
                             DataRecord(0x0003, {0x02, 0x00, 0x0B}) + "\n";
    struct Case {
        std::string record;
        std::string what;
    };
    // Each record has one defect. Those made by HexRecord carry a correct checksum, so the refusal
    // must come from the type or the data length. The 600 digits exceed the 520 that a record with
    // 255 data bytes needs.
    const Case cases[] = {
        {":0600000002000302000FE5", "checksum is E5 but should be E4"},
        {":0600000002000302000GE4", "'G' is not a hexadecimal digit"},
        {":06000000020003020+0FE4", "'+' is not a hexadecimal digit"},
        {":0600000002000302E4", "shorter than its count of 6 data bytes says"},
        {":0600000002000302000F00E4", "longer than its count of 6 data bytes says"},
        {":0000000", "record too short"},
        {"0600000002000302000FE4", "not an Intel HEX record"},
        {"junk", "not an Intel HEX record"},
        {":" + std::string(600, '0'), "record longer than 255 data bytes"},
        {HexRecord(0x06, 0, {0x12}), "record type 06 is not supported"},
        {HexRecord(0x1F, 0, {}), "record type 1F is not supported"},
        {HexRecord(0x04, 0, {0x00}), "extended address record with 1 data bytes instead of 2"},
    };
    for (const auto& c : cases) {
        const auto parsed = Parse(good + c.record + "\n" + std::string(test::kEndRecord) + "\n");
        EXPECT_EQ(parsed.result.status, LoadStatus::FormatError) << c.record;
        EXPECT_EQ(parsed.result.message, "Bad firmware record in line 3: " + c.what + "!\n");
    }
}

TEST(ParseIntelHex, CountsLinesWhateverTheirEnds) {
    const std::string good = DataRecord(0, {1});
    // The extra digit makes the record invalid, and the line number in its message shows how the
    // line ends before it were counted.
    const std::string bad = DataRecord(1, {2}) + "0";
    struct Case {
        std::string text;
        int line;
    };
    const Case cases[] = {
        {good + "\r\n" + good + "\r\n\r\n" + bad, 4},
        {good + "\r" + good + "\r\r" + bad, 4},
        {good + "\n\n" + good + "\n" + bad, 4},
        {good + " \t" + good + "\v\f" + bad + "\n", 1},
        {"\r\n\n\r" + bad, 4},
    };
    for (const auto& c : cases) {
        const auto parsed = Parse(c.text);
        EXPECT_EQ(parsed.result.status, LoadStatus::FormatError);
        EXPECT_THAT(parsed.result.message, HasSubstr("line " + std::to_string(c.line) + ":"));
    }
}

TEST(ParseIntelHex, ExtendedAddressRecords) {
    const std::string data = DataRecord(0x0000, {0x02, 0x00, 0x03, 0x02}) + "\n";
    struct Case {
        std::string before;  // records in front of the data record
        LoadStatus status;
        uint32_t n;
        uint32_t at;  // where the data's first byte lands
    };
    // Type 02 gives a base in units of 16 bytes: 0x0100 becomes 0x1000, and 0x1000 becomes
    // 0x10000, which is out of range. Type 04 gives the upper 16 address bits, so 0x0001 is out of
    // range as well. In the fourth case the later record replaces the earlier base.
    const Case cases[] = {
        {HexRecord(0x04, 0, {0x00, 0x00}), LoadStatus::Ok, 4, 0},
        {HexRecord(0x02, 0, {0x00, 0x00}), LoadStatus::Ok, 4, 0},
        {HexRecord(0x02, 0, {0x01, 0x00}), LoadStatus::Ok, 0x1004, 0x1000},
        {HexRecord(0x02, 0, {0x01, 0x00}) + " " + HexRecord(0x04, 0, {0x00, 0x00}), LoadStatus::Ok,
         4, 0},
        {HexRecord(0x04, 0, {0x00, 0x01}), LoadStatus::RangeFailure, 0, 0},
        {HexRecord(0x02, 0, {0x10, 0x00}), LoadStatus::RangeFailure, 0, 0},
        // Start addresses place nothing and leave the mark alone.
        {HexRecord(0x03, 0, {0x00, 0x00, 0xEF, 0xD0}), LoadStatus::Ok, 4, 0},
        {HexRecord(0x05, 0x8000, {0x00, 0x01, 0x23, 0x45}), LoadStatus::Ok, 4, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = Parse(c.before + "\n" + data + std::string(test::kEndRecord));
        EXPECT_EQ(parsed.result.status, c.status) << c.before;
        // A range failure has a message without a line number, and `n` and `at` are unused
        // placeholders in those cases.
        if (c.status != LoadStatus::Ok) {
            EXPECT_EQ(parsed.result.message, "Range Error!\n");
            continue;
        }
        EXPECT_EQ(parsed.result.n, c.n) << c.before;
        EXPECT_EQ((*parsed.space)[c.at], 0x02) << c.before;
        // The data starts and ends with 0x02, so both checks together show that the whole record
        // moved with the base.
        EXPECT_EQ((*parsed.space)[c.at + 3], 0x02) << c.before;
    }
}

// A record may be split anywhere between two pieces of text; the outcome stays the same.
TEST(IntelHexParser, PiecesSplitAnywhereGiveTheSameResult) {
    // The first record is 521 characters long, the longest possible, and its line end makes 523.
    const std::string records = DataRecord(0x0000, test::CodeBytes(255, 7)) + "\r\n" +
                                DataRecord(0x0200, {0x01, 0x02}) + "\r\n";
    const std::string texts[] = {
        records + std::string(test::kEndRecord) + "\r\n",
        records + ":020300000102F9\r\n",  // bad checksum in line 3
        records + ":" + std::string(700, '1'),
    };
    for (const auto& text : texts) {
        const auto whole = Parse(text);
        // Single characters split each "\r\n" and each digit pair; 523 puts the first cut exactly
        // behind the first line.
        for (std::size_t piece : {1u, 2u, 7u, 64u, 523u}) {
            HexSpace space;
            IntelHexParser parser(space);
            for (std::size_t at = 0; at < text.size(); at += piece) {
                // The loop keeps feeding after a bad record, so later pieces must not change the
                // error already found.
                parser.Feed(std::string_view(text).substr(at, piece));
            }
            // Finish has to follow the last piece, since a text may end without a line end.
            const HexParseResult split = parser.Finish();
            EXPECT_EQ(split.status, whole.result.status) << "pieces of " << piece;
            EXPECT_EQ(split.message, whole.result.message) << "pieces of " << piece;
            EXPECT_EQ(split.n, whole.result.n) << "pieces of " << piece;
            // The whole space is compared, so bytes placed before an error must match as well.
            EXPECT_EQ(space, *whole.space) << "pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace kestrun
