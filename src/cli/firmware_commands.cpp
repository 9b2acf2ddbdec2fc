// SPDX-License-Identifier: Apache-2.0
// `convert` and `info`: a firmware file as an upgrade would load it, written out or shown.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "cli/output.h"
#include "image/firmware_loader.h"
#include "image/image_layout.h"
#include "image/image_store.h"
#include "text/utf8_path.h"

namespace kestrun::cli {

namespace {

// Loads like an upgrade; on failure the loader's message goes to stderr.
bool Load(const std::string& firmware, ImageStore& store, Output& output) {
    const LoadResult result = LoadFirmware(PathFromUtf8(firmware), store);
    if (result.status == LoadStatus::Ok) {
        return true;
    }
    std::string message = result.message;
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    output.Note(message);
    return false;
}

std::string Hex(std::span<const std::uint8_t> bytes, const char* separator = "") {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string Word(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

struct SumCheck {
    std::optional<std::uint16_t> stored;  // nothing when the trailer is not in the image
    std::uint16_t computed = 0;
    bool Ok() const { return stored && *stored == computed; }
};

nlohmann::ordered_json SumJson(const SumCheck& sum) {
    return {{"stored", sum.stored ? nlohmann::ordered_json(*sum.stored) : nlohmann::ordered_json()},
            {"computed", sum.computed},
            {"ok", sum.Ok()}};
}

std::string SumText(const SumCheck& sum) {
    if (!sum.stored) {
        return "stored -       computed " + Word(sum.computed) + "  (no trailer in the image)";
    }
    return "stored " + Word(*sum.stored) + "  computed " + Word(sum.computed) +
           (sum.Ok() ? "  ok" : "  MISMATCH");
}

}  // namespace

int RunConvert(const GlobalOptions& global, const std::string& firmware, const std::string& out) {
    Output output(ChooseOutput(global.json, global.no_color));
    ImageStore store;
    if (!Load(firmware, store, output)) {
        return kExitFirmwareFile;
    }
    const auto image = store.Image();
    std::FILE* file = OpenUtf8(out, "wb");
    if (file == nullptr) {
        output.Note("Cannot write " + out + ": " + std::strerror(errno));
        return kExitFirmwareFile;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    if (std::fclose(file) != 0 || !written) {
        output.Note("Cannot write " + out + ": " + std::strerror(errno));
        return kExitFirmwareFile;
    }
    output.Event({{"event", "converted"}, {"file", out}, {"length", image.size()}});
    return kExitOk;
}

int RunInfo(const GlobalOptions& global, const std::string& firmware) {
    Output output(ChooseOutput(global.json, global.no_color));
    ImageStore store;
    if (!Load(firmware, store, output)) {
        return kExitFirmwareFile;
    }
    const auto image = store.Image();
    const std::size_t length = image.size();

    nlohmann::ordered_json event{{"event", "image"}, {"file", firmware}, {"length", length}};
    output.Line("File:         " + firmware);
    output.Line("Image length: " + std::to_string(length) + " bytes");
    if (length < ImageHeader::kSize) {
        event["code_length"] = nullptr;
        output.Line("Header:       none (an image has a 48-byte header)");
        output.Event(event);
        return kExitOk;
    }

    const auto header = image.first<ImageHeader::kSize>();
    const std::uint32_t code_length = (std::uint32_t{header[2]} << 8) | header[3];
    const std::size_t trailer_at = kCodeOffset + code_length;
    const std::size_t code_end = std::min(trailer_at, length);
    const bool layout_ok = trailer_at + ImageTrailer::kSize == length;

    SumCheck header_sum{std::nullopt, HeaderSum(header)};
    SumCheck code_sum{std::nullopt, CodeSum(image.subspan(kCodeOffset, code_end - kCodeOffset))};
    if (trailer_at + ImageTrailer::kSize <= length) {
        const auto trailer = image.subspan(trailer_at, ImageTrailer::kSize);
        header_sum.stored = static_cast<std::uint16_t>((trailer[0] << 8) | trailer[1]);
        code_sum.stored = static_cast<std::uint16_t>((trailer[2] << 8) | trailer[3]);
    }

    const bool magic_ok = header[0] == ImageHeader::kMagic0 && header[1] == ImageHeader::kMagic1;
    const std::uint8_t flag = header[ImageHeader::kFlagsOffset];
    const char* kind = flag == ImageHeader::kFirmwareFlag  ? "firmware"
                       : flag == ImageHeader::kUpdaterFlag ? "updater"
                                                           : "unknown";

    event["code_length"] = code_length;
    event["layout_ok"] = layout_ok;
    event["magic"] = Hex(header.subspan(0, 2));
    event["magic_ok"] = magic_ok;
    event["flags"] = Hex(header.subspan(ImageHeader::kFlagsOffset, 4));
    event["kind"] = kind;
    event["header"] = Hex(header);
    event["header_sum"] = SumJson(header_sum);
    event["code_sum"] = SumJson(code_sum);
    output.Event(event);

    output.Line("Code length:  " + std::to_string(code_length) + " bytes (header bytes 2-3)" +
                (layout_ok ? std::string{}
                           : "; the image should then be " +
                                 std::to_string(code_length + kImageOverhead) + " bytes long"));
    output.Line("Magic:        " + Hex(header.subspan(0, 2), " ") +
                (magic_ok ? "  ok" : "  (expected 3c c3)"));
    output.Line("Flags:        " + Hex(header.subspan(ImageHeader::kFlagsOffset, 4), " ") + "  (" +
                kind + ")");
    for (std::size_t row = 0; row < ImageHeader::kSize; row += 16) {
        output.Line(std::string(row == 0 ? "Header:       " : "              ") +
                    Hex(header.subspan(row, 16), " "));
    }
    output.Line("HeaderSum:    " + SumText(header_sum), header_sum.Ok() ? kBlack : kFailureRed);
    output.Line("CodeSum:      " + SumText(code_sum), code_sum.Ok() ? kBlack : kFailureRed);
    return kExitOk;
}

}  // namespace kestrun::cli
