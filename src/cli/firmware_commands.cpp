// SPDX-License-Identifier: Apache-2.0
// `convert` and `info`: a firmware file as an upgrade would load it, written out or shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/upgrade_common.h"
#include "image/firmware_loader.h"
#include "image/image_layout.h"
#include "image/image_store.h"
#include "text/utf8_path.h"

namespace kestrun::cli {

namespace {

// Writes `bytes` to `fd`; false with errno set on failure.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::string ErrnoText(int error) {
    return std::generic_category().message(error != 0 ? error : EIO);
}

// Writes `bytes` as the file `path` so that the file is either complete or as it was: a
// regular file (or a new one) is written beside the target under a temporary name and renamed
// over it once complete, with the target's permissions (a new file's follow the umask). A
// device or a FIFO (/dev/stdout, a pipe) is written in place. On failure returns the reason.
std::optional<std::string> WriteImageFile(const std::string& path,
                                          std::span<const std::uint8_t> bytes) {
    namespace fs = std::filesystem;
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) {
            return ErrnoText(EISDIR);
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return ErrnoText(errno);
        }
        const bool written = WriteAll(fd, bytes);
        const int error = errno;
        if (close(fd) != 0 && written) {
            return ErrnoText(errno);
        }
        return written ? std::nullopt : std::optional(ErrnoText(error));
    }

    // Through a symbolic link the file it names is replaced, not the link.
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(target, ec)) {
        target = fs::weakly_canonical(target, ec);
        if (ec) {
            return ec.message();
        }
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return ErrnoText(errno);
    }
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const bool written = fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
    int error = errno;
    const bool closed = close(fd) == 0;
    if (written && !closed) {
        error = errno;
    }
    if (written && closed && rename(temp.c_str(), target.c_str()) == 0) {
        return std::nullopt;
    }
    if (written && closed) {
        error = errno;
    }
    unlink(temp.c_str());
    return ErrnoText(error);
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

int RunConvert(const std::string& firmware, const std::string& out, Output& output) {
    ImageStore store;
    if (!LoadFirmwareFile(firmware, store, output)) {
        return kExitFirmwareFile;
    }
    // Replacing the firmware file by its own image would lose the file.
    std::error_code ec;
    if (std::filesystem::equivalent(PathFromUtf8(firmware), PathFromUtf8(out), ec)) {
        return output.Fail(ErrorCode::OutputIsInput,
                           "The output file is the firmware file itself; nothing is written.\n" +
                               out + ": the same file as " + firmware);
    }
    const auto image = store.Image();
    if (const auto error = WriteImageFile(out, image)) {
        return output.Fail(ErrorCode::OutputWrite,
                           "The image could not be written; the output file is left as it was.\n" +
                               out + ": " + *error);
    }
    output.Event({{"event", "converted"}, {"file", out}, {"length", image.size()}});
    return kExitOk;
}

int RunInfo(const std::string& firmware, Output& output) {
    ImageStore store;
    if (!LoadFirmwareFile(firmware, store, output)) {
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
