// SPDX-License-Identifier: Apache-2.0
#include "image/image_store.h"

#include <algorithm>
#include <utility>

namespace kestrun {

void ImageStore::ClearImage() noexcept {
    bytes_.reset();
    length_ = 0;
    source_ = FileFacts{};
}

std::vector<uint8_t>& ImageStore::Own() {
    if (!bytes_) {
        bytes_ = std::make_shared<std::vector<uint8_t>>();
    } else if (bytes_.use_count() > 1) {
        bytes_ = std::make_shared<std::vector<uint8_t>>(*bytes_);
    }
    return *bytes_;
}

bool ImageStore::Write(uint32_t offset, std::span<const uint8_t> bytes) {
    if (offset > kCapacity || bytes.size() > kCapacity - offset) {
        return false;
    }
    const std::size_t end = offset + bytes.size();
    std::vector<uint8_t>& own = Own();
    if (own.size() < end) {
        own.resize(end, 0xFF);
    }
    std::copy(bytes.begin(), bytes.end(), own.begin() + offset);
    return true;
}

bool ImageStore::FinishImage(uint32_t codeLength) {
    if (codeLength > kMaxCodeLength) {
        return false;
    }
    const std::size_t imageLength = codeLength + kImageOverhead;
    std::vector<uint8_t>& own = Own();
    if (own.size() < imageLength) {
        own.resize(imageLength, 0xFF);
    }
    own[ImageHeader::kLengthOffset] = static_cast<uint8_t>(codeLength >> 8);
    own[ImageHeader::kLengthOffset + 1] = static_cast<uint8_t>(codeLength & 0xFF);

    const uint16_t headerSum = HeaderSum(std::span(own).first<ImageHeader::kSize>());
    const uint16_t codeSum = CodeSum(std::span(own).subspan(kCodeOffset, codeLength));
    uint8_t* trailer = own.data() + kCodeOffset + codeLength;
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
    length_ = static_cast<uint32_t>(image.size());
    bytes_ = std::make_shared<std::vector<uint8_t>>(std::move(image));
    return true;
}

}  // namespace kestrun
