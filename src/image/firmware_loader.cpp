// SPDX-License-Identifier: Apache-2.0
#include "image/firmware_loader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "image/sha256.h"
#include "text/utf8_path.h"

namespace kestrun {
namespace {

// Turns a chosen .bin or .hex file into the contents of an ImageStore and reports the outcome as a
// LoadResult. LoadFirmware empties the store, has OpenFirmwareFile vet and open the path, then
// hands the stream to LoadBinImage or LoadHexImage. The .bin way measures the stream, reads it
// into a vector and moves that into the store. The .hex way parses into a 64 KiB space, from which
// FinishHexImage cuts header and code. Both touch the store only once their input is accepted.
LoadResult Failure(LoadStatus status, std::string_view message) {
    return LoadResult{status, std::string(message), {}};
}

// The text after the last dot of the file name, lower-cased ("" when there is no dot).
std::string LowerExtension(const std::filesystem::path& path) {
    const std::string name = PathToUtf8(path.filename());
    // Unlike path::extension, this also finds an extension in a name whose only dot comes first:
    // ".bin" gives "bin".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return {};
    }
    std::string extension = name.substr(dot + 1);
    // tolower is undefined for most negative values, and UTF-8 bytes above 0x7F are negative where
    // char is signed, hence the unsigned parameter.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Only a regular file is firmware: a directory cannot be read, and opening a FIFO or a device
// could wait for a writer forever. Empty when `path` names a regular file, else the reason.
std::string NotARegularFile(const std::filesystem::path& path) {
    std::error_code error;
    // status follows symbolic links, so a link to a regular file passes.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        return error.message();
    }
    if (std::filesystem::is_regular_file(status)) {
        return {};
    }
    return std::filesystem::is_directory(status)
               ? std::make_error_code(std::errc::is_a_directory).message()
               : "not a regular file";
}

LoadResult OpenFailure(std::string reason) {
    return LoadResult{LoadStatus::OpenFailure, std::string(kOpenFailureText), std::move(reason)};
}

// Cuts the image out of a parsed space (the store is cleared).
LoadResult FinishHexImage(const HexParseResult& parsed, const HexSpace& space, ImageStore& store) {
    if (parsed.status != LoadStatus::Ok) {
        return LoadResult{parsed.status, parsed.message, {}};
    }
    const uint32_t n = parsed.n;
    // The parser presets the space to 0xFF, so bytes 3-5 that no record wrote also select the
    // header-carrying form. A .hex without data comes here with n = 0 and ends as a range failure.
    const bool headerCarrying = space[3] == 0xFF && space[4] == 0xFF && space[5] == 0xFF;
    const auto spaceBytes = std::span<const uint8_t>(space);
    uint32_t codeLength = 0;
    if (headerCarrying) {
        // The lower bound also keeps the subtraction below from wrapping. n = 0xF400 gives 0x400
        // code bytes; the largest n, 0xFC00, gives 0xC00.
        if (n < kHexCodeAddress || n > kMaxHexCodeLength) {
            return Failure(LoadStatus::RangeFailure, kRangeFailureText);
        }
        codeLength = n - kHexCodeAddress;
        store.Reserve(static_cast<uint32_t>(codeLength + kImageOverhead));
        store.Write(0, spaceBytes.subspan(kHexHeaderAddress, ImageHeader::kSize));
        store.Write(kCodeOffset, spaceBytes.subspan(kHexCodeAddress, codeLength));
    } else {
        // n also counts data that fell past the 64 KiB space, so this bound refuses such a file
        // and keeps first() within the space.
        if (n > kMaxHexCodeLength) {
            return Failure(LoadStatus::RangeFailure, kRangeFailureText);
        }
        codeLength = n;
        store.Reserve(static_cast<uint32_t>(codeLength + kImageOverhead));
        // The length field is still 0 here; FinishImage sets it before it sums the header.
        store.Write(0, DefaultImageHeader());
        store.Write(kCodeOffset, spaceBytes.first(codeLength));
    }
    store.FinishImage(codeLength);
    return LoadResult{LoadStatus::Ok, {}, {}};
}

// Passes a stream's bytes through and hashes every byte read, so that a file is read once for
// both its image and its facts.
class HashingBuffer final : public std::streambuf {
  public:
    explicit HashingBuffer(std::streambuf& source) : source_(source) {}

    // Reads and hashes what the reader left.
    void Drain() {
        while (underflow() != traits_type::eof()) {
            setg(egptr(), egptr(), egptr());
        }
    }
    Sha256Hasher& Hasher() { return hasher_; }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::streamsize n =
            source_.sgetn(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        if (n <= 0) {
            return traits_type::eof();
        }
        hasher_.Update(std::span(reinterpret_cast<const uint8_t*>(buffer_.data()),
                                 static_cast<std::size_t>(n)));
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    std::streambuf& source_;
    Sha256Hasher hasher_;
    std::array<char, 65536> buffer_{};
};

}  // namespace

LoadResult MeasureBinImage(std::istream& in, std::uint64_t& size) {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // tellg gives -1 when the stream has failed, for instance because it cannot seek; `size` is
    // then left as it was.
    if (!in || end < 0) {
        return Failure(LoadStatus::OpenFailure, kOpenFailureText);
    }
    size = static_cast<uint64_t>(end);
    // Exactly 134217728 bytes still fit. The refusal comes before LoadBinImage allocates its
    // vector.
    if (size > ImageStore::kCapacity) {
        return Failure(LoadStatus::TooLarge,
                       "Firmware file too large: " + std::to_string(size) + " bytes, at most " +
                           std::to_string(ImageStore::kCapacity) + " bytes fit!\n");
    }
    in.seekg(0, std::ios::beg);
    return LoadResult{LoadStatus::Ok, {}, {}};
}

LoadResult LoadBinImage(std::istream& in, ImageStore& store) {
    std::uint64_t size = 0;
    if (LoadResult measured = MeasureBinImage(in, size); measured.status != LoadStatus::Ok) {
        return measured;
    }
    std::vector<uint8_t> image(static_cast<std::size_t>(size));
    if (size > 0) {
        in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(size));
    }
    if (!in || static_cast<uint64_t>(in.gcount()) != size) {
        // A short read is not a truncated image: nothing is loaded.
        return Failure(LoadStatus::OpenFailure, kOpenFailureText);
    }
    // The size has already been held against the same kCapacity, so AssignImage accepts it.
    store.AssignImage(std::move(image));
    return LoadResult{LoadStatus::Ok, {}, {}};
}

LoadResult LoadHexImage(std::istream& in, ImageStore& store) {
    const auto space = std::make_unique<HexSpace>();
    const HexParseResult parsed = ParseIntelHex(in, *space);
    return FinishHexImage(parsed, *space, store);
}

LoadResult LoadHexImage(std::string_view text, ImageStore& store) {
    const auto space = std::make_unique<HexSpace>();
    const HexParseResult parsed = ParseIntelHex(text, *space);
    return FinishHexImage(parsed, *space, store);
}

LoadResult LoadFirmware(const std::filesystem::path& path, ImageStore& store) {
    // A confirmed choice ends the earlier image, whether the new one loads or not.
    store.ClearImage();

    std::ifstream file;
    bool bin = false;
    if (LoadResult opened = OpenFirmwareFile(path, file, bin); opened.status != LoadStatus::Ok) {
        return opened;
    }
    LoadResult result;
    FileFacts facts;
    if (bin) {
        result = LoadBinImage(file, store);
        // The image is the file's bytes as read.
        facts = {store.ImageLength(), Sha256Hex(store.Image())};
    } else {
        HashingBuffer hashing(*file.rdbuf());
        std::istream in(&hashing);
        result = LoadHexImage(in, store);
        hashing.Drain();
        facts.length = hashing.Hasher().Length();
        facts.sha256 = HexDigest(hashing.Hasher().Finish());
    }
    if (result.status != LoadStatus::Ok) {
        store.ClearImage();
        NameReadFailure(result);
    } else {
        store.SetSource(std::move(facts));
    }
    return result;
}

bool IsFirmwareFileName(const std::filesystem::path& path) {
    const std::string extension = LowerExtension(path);
    return extension == "bin" || extension == "hex";
}

LoadResult OpenFirmwareFile(const std::filesystem::path& path, std::ifstream& file, bool& bin) {
    bin = LowerExtension(path) == "bin";
    // The name is judged before the file: a missing "a.txt" is a type failure, a directory called
    // "a.bin" an open failure.
    if (!IsFirmwareFileName(path)) {
        return Failure(LoadStatus::TypeFailure, kTypeFailureText);
    }
    if (std::string reason = NotARegularFile(path); !reason.empty()) {
        return OpenFailure(std::move(reason));
    }
    // Opening a stream need not set errno, so a value left by an earlier call must not pass for
    // the cause; 0 selects the general text.
    errno = 0;
    // Binary mode keeps Windows from translating line ends, which could make the bytes read fall
    // short of the size LoadBinImage measured.
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        return OpenFailure(errno != 0 ? std::generic_category().message(errno)
                                      : "cannot be opened for reading");
    }
    return LoadResult{LoadStatus::Ok, {}, {}};
}

void NameReadFailure(LoadResult& result) {
    if (result.status == LoadStatus::OpenFailure && result.reason.empty()) {
        result.reason = "cannot be read";
    }
}

PathFieldAfterLoad PathFieldAfter(LoadStatus status) {
    switch (status) {
        case LoadStatus::Ok:
            return PathFieldAfterLoad::ShowPath;
        case LoadStatus::RangeFailure:
            return PathFieldAfterLoad::Unchanged;
        case LoadStatus::OpenFailure:
        case LoadStatus::TypeFailure:
        case LoadStatus::FormatError:
        case LoadStatus::TooLarge:
            break;
    }
    return PathFieldAfterLoad::ShowPrompt;
}

}  // namespace kestrun
