// SPDX-License-Identifier: Apache-2.0
// Fuzz target for Intel HEX loading into the image store.
//
// Besides the sanitizers, it checks what must hold for every input:
//  - a load ends either with an image in the documented layout (length field, HeaderSum,
//    CodeSum, at most 0xFC00 code bytes) or with an empty store and a message;
//  - the text read in pieces of any size gives the same outcome as the whole text;
//  - a .bin stream is taken byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "image/firmware_loader.h"
#include "image/image_layout.h"
#include "image/image_store.h"
#include "image/intel_hex.h"

namespace {

using namespace kestrun;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckLoad(const LoadResult& result, const ImageStore& store) {
    if (result.status != LoadStatus::Ok) {
        Check(!result.message.empty());
        Check(store.ImageLength() == 0);
        return;
    }
    Check(result.message.empty());
    const auto image = store.Image();
    Check(image.size() >= kImageOverhead);
    const std::size_t codeLength = image.size() - kImageOverhead;
    Check(codeLength <= kMaxHexCodeLength);
    Check((image[2] << 8 | image[3]) == static_cast<int>(codeLength));
    const uint16_t headerSum = HeaderSum(image.first<ImageHeader::kSize>());
    const uint16_t codeSum = CodeSum(image.subspan(kCodeOffset, codeLength));
    const auto trailer = image.last(ImageTrailer::kSize);
    Check((trailer[0] << 8 | trailer[1]) == headerSum);
    Check((trailer[2] << 8 | trailer[3]) == codeSum);
    Check(store.At(image.size()) == 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ImageStore store;
    const LoadResult whole = LoadHexImage(text, store);
    if (whole.status != LoadStatus::Ok) {
        store.ClearImage();  // what LoadFirmware does on failure
    }
    CheckLoad(whole, store);

    // The same text in pieces: the first byte picks the piece size.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 61;
    const auto wholeSpace = std::make_unique<HexSpace>();
    const HexParseResult wholeParse = ParseIntelHex(text, *wholeSpace);
    const auto splitSpace = std::make_unique<HexSpace>();
    IntelHexParser parser(*splitSpace);
    for (std::size_t at = 0; at < size; at += piece) {
        parser.Feed(text.substr(at, piece));
    }
    const HexParseResult splitParse = parser.Finish();
    Check(splitParse.status == wholeParse.status);
    Check(splitParse.message == wholeParse.message);
    Check(splitParse.n == wholeParse.n);
    Check(*splitSpace == *wholeSpace);

    // Through a stream, as from a file.
    std::istringstream stream{std::string(text)};
    ImageStore streamed;
    const LoadResult fromStream = LoadHexImage(stream, streamed);
    Check(fromStream.status == whole.status && fromStream.message == whole.message);
    if (whole.status == LoadStatus::Ok) {
        Check(streamed.ImageLength() == store.ImageLength());
        Check(std::equal(streamed.Image().begin(), streamed.Image().end(), store.Image().begin()));
    }

    // As a .bin: byte for byte.
    std::istringstream binStream{std::string(text)};
    ImageStore bin;
    Check(LoadBinImage(binStream, bin).status == LoadStatus::Ok);
    Check(bin.ImageLength() == size);
    Check(std::equal(bin.Image().begin(), bin.Image().end(), data));
    return 0;
}
