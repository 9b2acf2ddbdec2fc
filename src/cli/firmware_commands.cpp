// SPDX-License-Identifier: Apache-2.0
// `convert` and `info`: a firmware file as an upgrade would load it, written out or shown.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli.h"
#include "cli/image_file.h"
#include "cli/output.h"
#include "cli/upgrade_common.h"
#include "image/firmware_loader.h"
#include "image/image_layout.h"
#include "image/image_store.h"
#include "text/utf8_path.h"
#include "text/wide_text.h"

namespace kestrun::cli {

#ifdef _WIN32
// Writes the file `path` with `write` so that the file is either complete or as it was: it is
// written beside the target under a temporary name, flushed to the disk and moved over the
// target once complete; on any failure the temporary file is removed. On failure returns the
// reason.
std::optional<std::string> WriteImageFile(const std::string& path, const ContentWriter& write) {
    namespace fs = std::filesystem;
    const fs::path target = PathFromUtf8(path);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        return SystemMessage(ERROR_DIRECTORY);
    }
    // A name of our own in the target's folder: a rename within one volume.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(L".");
    const std::wstring stem =
        L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L".";
    fs::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = dir / (stem + std::to_wstring(attempt) + L".tmp");
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE &&
            (GetLastError() != ERROR_FILE_EXISTS || attempt == 100)) {
            return SystemMessage(GetLastError());
        }
    }
    DWORD error = 0;
    const ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
            DWORD n = 0;
            if (!WriteFile(file, bytes.data(), chunk, &n, nullptr)) {
                error = GetLastError();
                return false;
            }
            if (n == 0) {
                error = ERROR_WRITE_FAULT;
                return false;
            }
            bytes = bytes.subspan(n);
        }
        return true;
    };
    bool written = write(sink);
    if (written && !FlushFileBuffers(file)) {
        written = false;
        error = GetLastError();
    }
    if (!CloseHandle(file) && written) {
        written = false;
        error = GetLastError();
    }
    if (written && MoveFileExW(temp.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::nullopt;
    }
    if (written) {
        error = GetLastError();
    }
    DeleteFileW(temp.c_str());
    return SystemMessage(error != 0 ? error : ERROR_WRITE_FAULT);
}
#else
namespace {

// Writes `bytes` to `fd`; false with errno set on failure.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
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

}  // namespace

// Writes the file `path` with `write` so that the file is either complete or as it was: a
// regular file (or a new one) is written beside the target under a temporary name and renamed
// over it once complete, with the target's permissions (a new file's follow the umask). A
// device or a FIFO (/dev/stdout, a pipe) is written in place. On failure returns the reason.
std::optional<std::string> WriteImageFile(const std::string& path, const ContentWriter& write) {
    namespace fs = std::filesystem;
    int error = 0;
    const auto sink_to = [&error](int fd) {
        return ByteSink([fd, &error](std::span<const std::uint8_t> bytes) {
            if (WriteAll(fd, bytes)) {
                return true;
            }
            error = errno;
            return false;
        });
    };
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
        const bool written = write(sink_to(fd));
        if (close(fd) != 0 && written) {
            return ErrnoText(errno);
        }
        return written ? std::nullopt : std::optional(ErrnoText(error));
    }

    // Through a symbolic link the file it names is replaced (or made), not the link; a link
    // that names no file yet names where the file is made.
    std::error_code ec;
    fs::path target = path;
    for (int hops = 0; fs::is_symlink(target, ec); ++hops) {
        if (hops == 40) {
            return ErrnoText(ELOOP);
        }
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            return ec.message();
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    if (target != fs::path(path)) {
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
    bool written = fchmod(fd, mode) == 0;
    if (!written) {
        error = errno;
    }
    written = written && write(sink_to(fd));
    if (written && fsync(fd) != 0) {
        written = false;
        error = errno;
    }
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
#endif

namespace {

// Copies the first `size` bytes of `in` to `sink` in blocks: a large .bin is never held in
// memory. False on failure; `read_failed` tells a failed read from a failed write.
bool CopyBytes(std::istream& in, std::uint64_t size, const ByteSink& sink, bool& read_failed) {
    std::vector<std::uint8_t> block(std::size_t{1} << 20);
    while (size > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
        if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n))) {
            read_failed = true;
            return false;
        }
        if (!sink(std::span(block).first(n))) {
            return false;
        }
        size -= n;
    }
    return true;
}

// What `info` shows of an image: its length, its header, its code and its trailer.
struct ImageParts {
    std::uint64_t length = 0;
    std::vector<std::uint8_t> header;  // the first 48 bytes; fewer when the image is shorter
    std::vector<std::uint8_t> code;    // from the header's end to the trailer or the image's end
    std::optional<std::array<std::uint8_t, ImageTrailer::kSize>> trailer;  // when in the image
};

// Cuts the parts out of an image of `length` bytes that `read(offset, count, into)` reads
// (false when it cannot).
bool CutParts(std::uint64_t length,
              const std::function<bool(std::uint64_t, std::size_t, std::uint8_t*)>& read,
              ImageParts& parts) {
    parts.length = length;
    parts.header.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, ImageHeader::kSize)));
    if (!read(0, parts.header.size(), parts.header.data())) {
        return false;
    }
    if (length < ImageHeader::kSize) {
        return true;
    }
    const std::uint64_t code_length = (std::uint32_t{parts.header[2]} << 8) | parts.header[3];
    const std::uint64_t trailer_at = kCodeOffset + code_length;
    parts.code.resize(static_cast<std::size_t>(std::min(trailer_at, length) - kCodeOffset));
    if (!read(kCodeOffset, parts.code.size(), parts.code.data())) {
        return false;
    }
    if (trailer_at + ImageTrailer::kSize <= length) {
        parts.trailer.emplace();
        return read(trailer_at, ImageTrailer::kSize, parts.trailer->data());
    }
    return true;
}

// Reads what `info` shows of the image an upgrade would load from `firmware`, after the same
// refusals: a .bin only where the parts lie, a .hex (at most 64 KiB) loaded. On failure reports
// as a load does and returns nothing.
std::optional<ImageParts> ReadImageParts(const std::string& firmware, Output& output) {
    std::ifstream file;
    bool bin = false;
    ImageParts parts;
    LoadResult result = OpenFirmwareFile(PathFromUtf8(firmware), file, bin);
    if (result.status == LoadStatus::Ok && bin) {
        std::uint64_t size = 0;
        result = MeasureBinImage(file, size);
        const auto read = [&](std::uint64_t offset, std::size_t count, std::uint8_t* into) {
            return static_cast<bool>(
                file.seekg(static_cast<std::streamoff>(offset))
                    .read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count)));
        };
        if (result.status == LoadStatus::Ok && !CutParts(size, read, parts)) {
            result = LoadResult{LoadStatus::OpenFailure, std::string(kOpenFailureText), {}};
        }
    } else if (result.status == LoadStatus::Ok) {
        ImageStore store;
        result = LoadHexImage(file, store);
        const auto image = store.Image();
        const auto read = [&](std::uint64_t offset, std::size_t count, std::uint8_t* into) {
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), count, into);
            return true;
        };
        if (result.status == LoadStatus::Ok) {
            CutParts(image.size(), read, parts);
        }
    }
    if (result.status != LoadStatus::Ok) {
        NameReadFailure(result);
        ReportLoadFailure(firmware, result, output);
        return std::nullopt;
    }
    return parts;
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
    // The refusals of a load; a .bin is then copied as it is, a .hex loaded and written.
    std::ifstream file;
    bool bin = false;
    std::uint64_t length = 0;
    ImageStore store;
    LoadResult result = OpenFirmwareFile(PathFromUtf8(firmware), file, bin);
    if (result.status == LoadStatus::Ok) {
        result = bin ? MeasureBinImage(file, length) : LoadHexImage(file, store);
    }
    const auto read_failure = [&] {
        NameReadFailure(result);
        ReportLoadFailure(firmware, result, output);
        return kExitFirmwareFile;
    };
    if (result.status != LoadStatus::Ok) {
        return read_failure();
    }
    // Replacing the firmware file by its own image would lose the file.
    std::error_code ec;
    if (std::filesystem::equivalent(PathFromUtf8(firmware), PathFromUtf8(out), ec)) {
        return output.Fail(ErrorCode::OutputIsInput,
                           "The output file is the firmware file itself; nothing is written.\n" +
                               out + ": the same file as " + firmware);
    }
    bool read_failed = false;
    const auto image = store.Image();
    const auto error = WriteImageFile(out, [&](const ByteSink& sink) {
        return bin ? CopyBytes(file, length, sink, read_failed) : sink(image);
    });
    if (read_failed) {
        // As a load that fails: nothing is written.
        result = LoadResult{LoadStatus::OpenFailure, std::string(kOpenFailureText), {}};
        return read_failure();
    }
    if (error) {
        return output.Fail(ErrorCode::OutputWrite,
                           "The image could not be written; the output file is left as it was.\n" +
                               out + ": " + *error);
    }
    if (!bin) {
        length = image.size();
    }
    output.Event({{"event", "converted"}, {"file", out}, {"length", length}});
    return kExitOk;
}

int RunInfo(const std::string& firmware, Output& output) {
    const std::optional<ImageParts> parts = ReadImageParts(firmware, output);
    if (!parts) {
        return kExitFirmwareFile;
    }
    const std::uint64_t length = parts->length;
    nlohmann::ordered_json event{{"event", "image"}, {"file", firmware}, {"length", length}};
    output.Line("File:         " + firmware);
    output.Line("Image length: " + std::to_string(length) + " bytes");
    if (length < ImageHeader::kSize) {
        event["code_length"] = nullptr;
        output.Line("Header:       none (an image has a 48-byte header)");
        output.Event(event);
        return kExitOk;
    }

    const auto header = std::span(parts->header).first<ImageHeader::kSize>();
    const std::uint32_t code_length = (std::uint32_t{header[2]} << 8) | header[3];
    const bool layout_ok = kCodeOffset + code_length + ImageTrailer::kSize == length;

    SumCheck header_sum{std::nullopt, HeaderSum(header)};
    SumCheck code_sum{std::nullopt, CodeSum(parts->code)};
    if (const auto& trailer = parts->trailer) {
        header_sum.stored = static_cast<std::uint16_t>(((*trailer)[0] << 8) | (*trailer)[1]);
        code_sum.stored = static_cast<std::uint16_t>(((*trailer)[2] << 8) | (*trailer)[3]);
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
