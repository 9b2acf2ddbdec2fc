// SPDX-License-Identifier: Apache-2.0
#include "image/intel_hex.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace kestrun {
namespace {

// Reads Intel HEX text in pieces and places its data bytes in a 64 KiB space. Feed splits the text
// into tokens, counts lines and keeps a token cut by the end of a piece in partial_; Record checks
// a token and applies it to space_, base_ and n_. The first failure is stored in result_ and stops
// further work. Finish must follow the last piece, since a final record without a line end is
// decided there. Both ParseIntelHex functions run this sequence.
constexpr std::string_view kEndRecord = ":00000001FF";
constexpr uint32_t kSpaceEnd = kHexSpaceSize;

// White space between tokens: blank, tab, line ends of any kind, vertical tab, form feed.
constexpr std::array<bool, 256> kIsSpace = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view(" \t\n\v\f\r")) {
        table[c] = true;
    }
    return table;
}();

inline bool IsSpace(char c) {
    return kIsSpace[static_cast<unsigned char>(c)];
}

inline uint8_t Digit(char c) {
    return hex_detail::kDigitValue[static_cast<unsigned char>(c)];
}

std::string TwoDigits(uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

std::string Describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte <= 0x7E) {
        return std::string("'") + c + "'";
    }
    return "0x" + TwoDigits(byte);
}

}  // namespace

IntelHexParser::IntelHexParser(HexSpace& space) : space_(space) {
    space_.fill(0xFF);
}

bool IntelHexParser::Feed(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size && !failed_) {
        if (!partial_.empty()) {
            // The token carried over from the previous piece goes on here.
            std::size_t j = i;
            while (j < size && !IsSpace(text[j])) {
                ++j;
            }
            // One character beyond the limit is enough for Record to refuse the token, so text
            // without white space cannot grow partial_ past 522 characters. It holds at most 521
            // here, which leaves room for at least 1.
            const std::size_t room = kMaxRecordChars + 1 - partial_.size();
            partial_.append(text.substr(i, std::min(j - i, room)));
            if (j == size && partial_.size() <= kMaxRecordChars) {
                return true;
            }
            // Complete, or already too long to be a record: either way it is decided now.
            const std::string token = std::move(partial_);
            partial_.clear();
            Record(token);
            i = j;
            continue;
        }
        const char c = text[i];
        if (IsSpace(c)) {
            // CR LF counts as one line end: CR raises the line and the LF after it does not.
            // afterCr_ is a member, so the pair may be split between two pieces.
            if (c == '\n') {
                if (!afterCr_) {
                    ++line_;
                }
                afterCr_ = false;
            } else if (c == '\r') {
                ++line_;
                afterCr_ = true;
            } else {
                afterCr_ = false;
            }
            ++i;
            continue;
        }
        afterCr_ = false;
        tokenLine_ = line_;
        std::size_t j = i + 1;
        while (j < size && !IsSpace(text[j])) {
            ++j;
        }
        if (j == size) {
            // The token may continue in the next piece.
            partial_.assign(text.substr(i, std::min(j - i, kMaxRecordChars + 1)));
            if (partial_.size() > kMaxRecordChars) {
                const std::string token = std::move(partial_);
                partial_.clear();
                Record(token);
            }
            return !failed_;
        }
        Record(text.substr(i, j - i));
        i = j;
    }
    return !failed_;
}

HexParseResult IntelHexParser::Finish() {
    if (!failed_ && !partial_.empty()) {
        const std::string token = std::move(partial_);
        partial_.clear();
        Record(token);
    }
    if (!failed_) {
        result_ = HexParseResult{LoadStatus::Ok, n_, {}};
    }
    return result_;
}

void IntelHexParser::Fail(LoadStatus status, std::string message) {
    failed_ = true;
    result_ = HexParseResult{status, n_, std::move(message)};
}

void IntelHexParser::FailAtLine(const std::string& what) {
    Fail(LoadStatus::FormatError,
         "Bad firmware record in line " + std::to_string(tokenLine_) + ": " + what + "!\n");
}

void IntelHexParser::Record(std::string_view token) {
    if (token == kEndRecord) {
        return;  // places nothing; its address and count (0 + 0) do not raise n
    }
    if (token.front() != ':') {
        FailAtLine("not an Intel HEX record");
        return;
    }
    const std::size_t size = token.size();
    if (size > kMaxRecordChars) {
        FailAtLine("record longer than 255 data bytes");
        return;
    }
    if (size < 11) {
        FailAtLine("record too short");
        return;
    }
    // Every digit pair after the colon, decoded once; a digit that is not one shows in `bad`.
    std::array<uint8_t, kMaxRecordChars / 2> bytes;
    const std::size_t pairs = (size - 1) / 2;
    // A token of even size leaves one digit without a partner. It is checked here so that a bad
    // character is reported ahead of the wrong length.
    uint32_t bad = (size - 1) % 2 != 0 ? Digit(token[size - 1]) : 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        const uint32_t high = Digit(token[1 + 2 * k]);
        const uint32_t low = Digit(token[2 + 2 * k]);
        bad |= high | low;
        bytes[k] = static_cast<uint8_t>(high << 4 | low);
    }
    // Valid digits use only the low four bits while 0xFF sets the high ones too, so one test
    // covers the whole token and the search runs only to name the culprit.
    if (bad > 0x0F) {
        for (std::size_t k = 1; k < size; ++k) {
            if (Digit(token[k]) == 0xFF) {
                FailAtLine(Describe(token[k]) + " is not a hexadecimal digit");
                return;
            }
        }
    }
    const uint32_t count = bytes[0];
    // Eleven characters frame the data: a count of 0x10 expects 11 + 32 = 43. Past this check
    // pairs equals count + 5, so the header, data and checksum bytes used below have all been
    // decoded.
    const std::size_t expected = 11 + 2 * static_cast<std::size_t>(count);
    if (size != expected) {
        FailAtLine(std::string(size < expected ? "shorter" : "longer") + " than its count of " +
                   std::to_string(count) + " data bytes says");
        return;
    }
    uint32_t sum = 0;
    for (std::size_t k = 0; k + 1 < pairs; ++k) {
        sum += bytes[k];
    }
    const uint32_t checksum = bytes[pairs - 1];
    // The checksum brings the sum of the record's bytes to 0 modulo 256: a sum of 0xE2 wants 0x1E.
    // The outer mask turns 0x100 into 0 when the sum is already a multiple of 256.
    const uint32_t wanted = (0x100 - (sum & 0xFF)) & 0xFF;
    if (checksum != wanted) {
        FailAtLine("checksum is " + TwoDigits(checksum) + " but should be " + TwoDigits(wanted));
        return;
    }
    const uint32_t address = uint32_t{bytes[1]} << 8 | bytes[2];
    const uint32_t type = bytes[3];
    switch (type) {
        case 0x00: {  // data
            const uint32_t start = base_ + address;
            // base_ + address can pass the space: 0xFFF0 + 0x0020 = 0x10010 copies nothing, and a
            // record across the end is cut.
            const uint32_t end = std::min(start + count, kSpaceEnd);
            if (start < end) {
                std::copy_n(bytes.begin() + 4, end - start, space_.begin() + start);
            }
            // Deliberately not clipped to the space, so a caller's limit on n can catch data that
            // was cut.
            n_ = std::max(n_, start + count);
            return;
        }
        case 0x01:  // end of file: places nothing
            // base_ plays no part here, and the parse goes on: records after this one are still
            // applied.
            n_ = std::max(n_, address + count);
            return;
        case 0x02:    // extended segment address: base = value * 16
        case 0x04: {  // extended linear address: base = value * 65536
            if (count != 2) {
                FailAtLine("extended address record with " + std::to_string(count) +
                           " data bytes instead of 2");
                return;
            }
            const uint32_t value = uint32_t{bytes[4]} << 8 | bytes[5];
            // A segment value of 0x0FFF gives 0xFFF0 and is accepted; 0x1000 gives 0x10000 and
            // fails. The only linear value that passes is 0.
            const uint32_t base = type == 0x02 ? value << 4 : value << 16;
            if (base >= kSpaceEnd) {
                Fail(LoadStatus::RangeFailure, std::string(kRangeFailureText));
                return;
            }
            base_ = base;
            return;
        }
        case 0x03:  // start segment address: nothing to do for an image
        case 0x05:  // start linear address
            return;
        default:
            FailAtLine("record type " + TwoDigits(type) + " is not supported");
            return;
    }
}

HexParseResult ParseIntelHex(std::string_view text, HexSpace& space) {
    IntelHexParser parser(space);
    // Feed's answer can be dropped because Finish returns a stored failure.
    parser.Feed(text);
    return parser.Finish();
}

HexParseResult ParseIntelHex(std::istream& in, HexSpace& space) {
    constexpr std::size_t kPiece = 64 * 1024;
    const auto buffer = std::make_unique<char[]>(kPiece);
    IntelHexParser parser(space);
    while (in) {
        in.read(buffer.get(), static_cast<std::streamsize>(kPiece));
        // The last read usually comes up short and sets the fail state, yet its bytes still count;
        // gcount tells how many there are.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && !parser.Feed(std::string_view(buffer.get(), got))) {
            break;
        }
    }
    // Tested before Finish so that a read error outranks whatever the incomplete text led to, even
    // a bad record.
    if (in.bad()) {
        return HexParseResult{LoadStatus::OpenFailure, 0, std::string(kOpenFailureText)};
    }
    return parser.Finish();
}

}  // namespace kestrun
