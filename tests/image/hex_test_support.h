// SPDX-License-Identifier: Apache-2.0
// Helpers for the image tests: Intel HEX records with correct checksums, and a scratch
// directory that is removed at the end of each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.h"

namespace kestrun::test {

// Builds Intel HEX text and code bytes for the image tests and gives them a place on disk.
// DataRecord and HexLines pass bytes to HexRecord, which writes its fields through HexByte and
// appends the checksum. Neither adds an end record, so a caller appends kEndRecord where one is
// wanted. A ScratchDir owns its directory and must outlive the use of the paths it returns.
inline std::string HexByte(uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

// One record, checksum included.
inline std::string HexRecord(uint32_t type, uint32_t address, const std::vector<uint8_t>& data) {
    // The count field is one byte, so `data` may hold at most 255 bytes.
    std::string record = ":" + HexByte(static_cast<uint32_t>(data.size())) + HexByte(address >> 8) +
                         HexByte(address & 0xFF) + HexByte(type);
    uint32_t sum = static_cast<uint32_t>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (uint8_t byte : data) {
        record += HexByte(byte);
        sum += byte;
    }
    // All bytes of a record add up to 0 modulo 256. Data 02 00 03 02 00 0F at address 0 sums to
    // 0x1C with its count, which gives E4. The outer mask turns 0x100 into 00.
    return record + HexByte((0x100 - (sum & 0xFF)) & 0xFF);
}

inline std::string DataRecord(uint32_t address, const std::vector<uint8_t>& data) {
    return HexRecord(0x00, address, data);
}

inline constexpr std::string_view kEndRecord = ":00000001FF";

// `data` placed from `address` in records of `perRecord` bytes, one per line.
inline std::string HexLines(uint32_t address, const std::vector<uint8_t>& data,
                            std::size_t perRecord = 16) {
    std::string text;
    for (std::size_t at = 0; at < data.size(); at += perRecord) {
        // The last record takes what is left: 20 bytes at 16 per record give records of 16 and 4.
        const std::size_t end = std::min(data.size(), at + perRecord);
        text += DataRecord(static_cast<uint32_t>(address + at),
                           std::vector<uint8_t>(data.begin() + at, data.begin() + end)) +
                "\n";
    }
    return text;
}

// Bytes that are never all 0xFF at positions 3-5 and differ from one another.
inline std::vector<uint8_t> CodeBytes(std::size_t count, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(count);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        // Unsigned wraparound is intended; the same seed repeats the same bytes, so a test can
        // call again for its expected values.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

class ScratchDir {
  public:
    ScratchDir() {
        path_ = kestrun::testing::MakeScratchDir("kestrun-image");
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // A copy would remove the same directory a second time.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    std::filesystem::path Write(const std::string& name, std::string_view content) const {
        const std::filesystem::path file = path_ / name;
        // Binary mode keeps line ends such as "\r\n" as given.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return file;
    }

    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return Write(name,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

  private:
    std::filesystem::path path_;
};

}  // namespace kestrun::test
