// SPDX-License-Identifier: Apache-2.0
#include "image/image_store.h"

#include <algorithm>
#include <utility>

namespace kestrun {

// Keeps the image in a vector that grows only as far as it is written. A built image takes Write
// for header and code, then FinishImage, which adds length and sums and sets the valid length;
// AssignImage replaces the whole image in one step.
void ImageStore::ClearImage() noexcept {
    // clear() would keep the capacity; the swap gives it up.
    std::vector<uint8_t>().swap(bytes_);
    length_ = 0;
}

bool ImageStore::Write(uint32_t offset, std::span<const uint8_t> bytes) {
    // Testing the offset first keeps the subtraction from wrapping.
    if (offset > kCapacity || bytes.size() > kCapacity - offset) {
        return false;
    }
    const std::size_t end = offset + bytes.size();
    if (bytes_.size() < end) {
        // A write past the current end leaves a gap of 0xFF: 4 bytes at offset 10 of an empty
        // store make 14 bytes.
        bytes_.resize(end, 0xFF);
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + offset);
    return true;
}

bool ImageStore::FinishImage(uint32_t codeLength) {
    if (codeLength > kMaxCodeLength) {
        return false;
    }
    const std::size_t imageLength = codeLength + kImageOverhead;
    if (bytes_.size() < imageLength) {
        bytes_.resize(imageLength, 0xFF);
    }
    bytes_[ImageHeader::kLengthOffset] = static_cast<uint8_t>(codeLength >> 8);
    bytes_[ImageHeader::kLengthOffset + 1] = static_cast<uint8_t>(codeLength & 0xFF);

    // HeaderSum covers bytes 2-3, so the length must already be in place.
    const uint16_t headerSum = HeaderSum(std::span(bytes_).first<ImageHeader::kSize>());
    const uint16_t codeSum = CodeSum(std::span(bytes_).subspan(kCodeOffset, codeLength));
    uint8_t* trailer = bytes_.data() + kCodeOffset + codeLength;
    trailer[ImageTrailer::kHeaderSumOffset] = static_cast<uint8_t>(headerSum >> 8);
    trailer[ImageTrailer::kHeaderSumOffset + 1] = static_cast<uint8_t>(headerSum & 0xFF);
    trailer[ImageTrailer::kCodeSumOffset] = static_cast<uint8_t>(codeSum >> 8);
    trailer[ImageTrailer::kCodeSumOffset + 1] = static_cast<uint8_t>(codeSum & 0xFF);
    length_ = static_cast<uint32_t>(imageLength);
    return true;
}

bool ImageStore::AssignImage(std::vector<uint8_t>&& image) {
    if (image.size() > kCapacity) {
        return false;
    }
    bytes_ = std::move(image);
    length_ = static_cast<uint32_t>(bytes_.size());
    return true;
}

}  // namespace kestrun
