// SPDX-License-Identifier: Apache-2.0
// Intel HEX reader: turns the records of a .hex file into a 64 KiB byte space.
//
// The text is a sequence of tokens separated by white space, each one record. Data records
// (type 00) are placed into the space, a later record overwriting an earlier one; the
// high-water mark n is the greatest address + count over the data and end records. Extended
// address records (02, 04) move the records that follow; one that points beyond the 64 KiB
// space is the range failure. Start address records (03, 05) are ignored. Every record is
// checked: its characters, its length against its count, its checksum and its type. The
// first bad record ends the parse with a message that names its line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "image/load_result.h"

namespace kestrun {

inline constexpr std::size_t kHexSpaceSize = 0x10000;
using HexSpace = std::array<uint8_t, kHexSpaceSize>;

// A record holds at most 255 data bytes: ':' count(2) address(4) type(2) data checksum(2).
inline constexpr std::size_t kMaxRecordChars = 11 + 2 * 255;

namespace hex_detail {
// Digit value of each character, 0xFF for a character that is not a hexadecimal digit.
inline constexpr std::array<uint8_t, 256> kDigitValue = [] {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    for (int c = '0'; c <= '9'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
    return table;
}();
}  // namespace hex_detail

// Value of a short string of hexadecimal digits, most significant first ("" is 0). Empty
// when a character is not a hexadecimal digit or the text has more than 8 digits.
constexpr std::optional<uint32_t> HexValue(std::string_view text) {
    if (text.size() > 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : text) {
        const uint8_t digit = hex_detail::kDigitValue[static_cast<unsigned char>(c)];
        if (digit == 0xFF) {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

struct HexParseResult {
    LoadStatus status = LoadStatus::Ok;  // Ok, FormatError, RangeFailure or OpenFailure
    uint32_t n = 0;                      // high-water mark (meaningful when Ok)
    std::string message;                 // empty when Ok
};

// Reads Intel HEX text piece by piece; a record may be split anywhere between two pieces.
class IntelHexParser {
  public:
    // Presets `space` to 0xFF; `space` must outlive the parser.
    explicit IntelHexParser(HexSpace& space);

    // Reads the next piece of text. False once the parse has failed (the rest is ignored).
    bool Feed(std::string_view text);

    // Ends the text and gives the result.
    HexParseResult Finish();

  private:
    void Record(std::string_view token);
    void Fail(LoadStatus status, std::string message);
    void FailAtLine(const std::string& what);

    HexSpace& space_;
    uint32_t n_ = 0;
    uint32_t base_ = 0;  // from the last extended address record
    uint32_t line_ = 1;  // line of the next character
    uint32_t tokenLine_ = 1;
    bool afterCr_ = false;  // the last character was CR (a following LF ends no new line)
    std::string partial_;   // a token that continues into the next piece
    bool failed_ = false;
    HexParseResult result_;
};

// Parses the whole `text` into `space`.
HexParseResult ParseIntelHex(std::string_view text, HexSpace& space);

// Parses `in` from its current position to its end into `space`; a read error is the open
// failure.
HexParseResult ParseIntelHex(std::istream& in, HexSpace& space);

}  // namespace kestrun
