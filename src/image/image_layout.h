// SPDX-License-Identifier: Apache-2.0
// Firmware image layout: a 48-byte header, the code, a 4-byte trailer with two sums.
//
//   offset 0       ImageHeader (48 bytes, multi-byte fields big-endian)
//   offset 48      code, N bytes (N <= 0xFFFF); code byte 0 lands at flash address 0x30
//   offset 48 + N  ImageTrailer: HeaderSum (2 bytes), CodeSum (2 bytes)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrun {

// Size of the image buffer that every reader sees: bytes past the image read 0xFF.
inline constexpr uint32_t kImageBufferSize = 0x8000000;  // 128 MiB

struct ImageHeader {
    static constexpr std::size_t kSize = 48;
    static constexpr std::size_t kMagicOffset = 0;  // 0x3C 0xC3
    static constexpr uint8_t kMagic0 = 0x3C;
    static constexpr uint8_t kMagic1 = 0xC3;
    static constexpr std::size_t kLengthOffset = 2;  // code length N, high byte first
    static constexpr std::size_t kFlagsOffset = 8;   // 0xC0 (firmware) or 0x80 (updater)
    static constexpr uint8_t kFirmwareFlag = 0xC0;
    static constexpr uint8_t kUpdaterFlag = 0x80;
    // Bytes 12-15 are outside HeaderSum, as are the magic bytes.
    static constexpr std::size_t kUnsummedBegin = 12;
    static constexpr std::size_t kUnsummedEnd = 16;
};

struct ImageTrailer {
    static constexpr std::size_t kSize = 4;
    static constexpr std::size_t kHeaderSumOffset = 0;  // high byte first
    static constexpr std::size_t kCodeSumOffset = 2;    // high byte first
};

inline constexpr std::size_t kCodeOffset = ImageHeader::kSize;
inline constexpr uint32_t kMaxCodeLength = 0xFFFF;  // what the 16-bit length field can hold
inline constexpr std::size_t kImageOverhead = ImageHeader::kSize + ImageTrailer::kSize;  // 52

// The header written in front of raw code: 3C C3, the length, FF FF FF FF, C0 00 00 00,
// then 36 bytes 0xFF.
constexpr std::array<uint8_t, ImageHeader::kSize> DefaultImageHeader(uint16_t codeLength = 0) {
    std::array<uint8_t, ImageHeader::kSize> header{};
    header.fill(0xFF);
    header[0] = ImageHeader::kMagic0;
    header[1] = ImageHeader::kMagic1;
    header[2] = static_cast<uint8_t>(codeLength >> 8);
    header[3] = static_cast<uint8_t>(codeLength & 0xFF);
    header[8] = ImageHeader::kFirmwareFlag;
    header[9] = 0x00;
    header[10] = 0x00;
    header[11] = 0x00;
    return header;
}

// Sum of header bytes 2-11 and 16-47, modulo 65536.
constexpr uint16_t HeaderSum(std::span<const uint8_t, ImageHeader::kSize> header) {
    uint16_t sum = 0;
    for (std::size_t i = 2; i < ImageHeader::kSize; ++i) {
        if (i >= ImageHeader::kUnsummedBegin && i < ImageHeader::kUnsummedEnd) {
            continue;
        }
        sum = static_cast<uint16_t>(sum + header[i]);
    }
    return sum;
}

// Sum of every code byte, modulo 65536; 0 for no code.
constexpr uint16_t CodeSum(std::span<const uint8_t> code) {
    uint32_t sum = 0;
    for (uint8_t byte : code) {
        sum += byte;
    }
    return static_cast<uint16_t>(sum);
}

}  // namespace kestrun
