// SPDX-License-Identifier: Apache-2.0
// The image store: the one firmware image the user has chosen.
//
// To every reader it behaves as a 128 MiB image buffer preset to 0xFF with the image at
// offset 0 and `ImageLength` valid bytes (0: no firmware loaded). It holds only the bytes
// that have been written, so a firmware of a few KiB costs a few KiB.
//
// The store is filled on the user-interface thread and read by the upgrade worker while no
// load can happen (the select-firmware control is disabled during an upgrade); it takes no
// lock. A copy shares the bytes with the store it was copied from until either is written
// (each writer then gets bytes of its own), so the stations of a line, each with a copy, hold
// one image between them; copies may be read on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image_layout.h"

namespace kestrun {

// The file an image was loaded from, as it was read for the load.
struct FileFacts {
    std::uint64_t length = 0;
    std::string sha256;  // 64 lowercase hex digits; empty: the image came from no file
};

class ImageStore {
  public:
    static constexpr uint32_t kCapacity = kImageBufferSize;

    // Count of valid image bytes; 0 means no firmware is loaded.
    uint32_t ImageLength() const noexcept { return length_; }

    // Exactly the first ImageLength() bytes.
    std::span<const uint8_t> Image() const noexcept {
        return bytes_ ? std::span<const uint8_t>(bytes_->data(), length_)
                      : std::span<const uint8_t>();
    }

    // The byte at `offset` of the buffer: 0xFF where nothing was written.
    uint8_t At(uint64_t offset) const noexcept {
        return bytes_ && offset < bytes_->size() ? (*bytes_)[static_cast<std::size_t>(offset)]
                                                 : 0xFF;
    }

    // Every byte reads 0xFF again and ImageLength() is 0; the memory is given back.
    void ClearImage() noexcept;

    // Places `bytes` at `offset` without changing ImageLength(). False (and nothing written)
    // when they would reach past kCapacity.
    bool Write(uint32_t offset, std::span<const uint8_t> bytes);

    // The caller has placed a 48-byte header at offsets 0-47 (bytes 2-3 may hold anything)
    // and `codeLength` code bytes at offset 48. Writes the length into bytes 2-3, the
    // trailer (HeaderSum, CodeSum) at 48 + codeLength and sets ImageLength() to
    // codeLength + 52. False (and nothing changed) when codeLength exceeds 0xFFFF.
    bool FinishImage(uint32_t codeLength);

    // Takes `image` as the whole image, byte for byte: ImageLength() becomes its size.
    // False (and nothing changed) when it is larger than kCapacity.
    bool AssignImage(std::vector<uint8_t>&& image);

    // The file the image was loaded from (set by the loader once the image is complete).
    const FileFacts& Source() const noexcept { return source_; }
    void SetSource(FileFacts facts) { source_ = std::move(facts); }

    // Hint for a writer that knows how many bytes it will place.
    void Reserve(uint32_t size) { Own().reserve(size); }

  private:
    // The bytes, made this store's own first when they are shared with a copy.
    std::vector<uint8_t>& Own();

    // What has been written; everything beyond reads 0xFF. Shared between copies; never
    // changed while shared.
    std::shared_ptr<std::vector<uint8_t>> bytes_;
    FileFacts source_;
    uint32_t length_ = 0;
};

}  // namespace kestrun
