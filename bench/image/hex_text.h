// SPDX-License-Identifier: Apache-2.0
// Intel HEX text of the greatest raw-code image (64,512 code bytes) for the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::bench {

inline constexpr uint32_t kBenchCodeBytes = 0xFC00;

// Raw code from address 0 in records of `perRecord` data bytes, CRLF line ends, end record.
inline std::string BenchHexText(uint32_t perRecord) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kBenchCodeBytes / perRecord * (13 + 2 * perRecord) + 16);
    auto put = [&](uint32_t byte, uint32_t& sum) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
        sum += byte;
    };
    uint32_t state = 12345;
    for (uint32_t address = 0; address < kBenchCodeBytes; address += perRecord) {
        const uint32_t count =
            address + perRecord <= kBenchCodeBytes ? perRecord : kBenchCodeBytes - address;
        uint32_t sum = 0;
        text += ':';
        put(count, sum);
        put(address >> 8, sum);
        put(address & 0xFF, sum);
        put(0x00, sum);
        for (uint32_t i = 0; i < count; ++i) {
            state = state * 1664525u + 1013904223u;
            put(state >> 24, sum);
        }
        uint32_t ignored = 0;
        put((0x100 - (sum & 0xFF)) & 0xFF, ignored);
        text += "\r\n";
    }
    text += ":00000001FF\r\n";
    return text;
}

}  // namespace kestrun::bench
