// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kestrun {

// A SHA-256 digest of bytes that come in pieces.
class Sha256Hasher {
  public:
    Sha256Hasher();
    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything given; the hasher is spent.
    std::array<std::uint8_t, 32> Finish();
    std::uint64_t Length() const { return length_; }

  private:
    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

// 64 lowercase hex digits.
std::string HexDigest(const std::array<std::uint8_t, 32>& digest);

// The SHA-256 digest of `bytes` (FIPS 180-4).
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

// The same as 64 lowercase hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrun
