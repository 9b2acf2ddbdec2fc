// SPDX-License-Identifier: Apache-2.0
#include "cli/unit_report.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "image/image_layout.h"
#include "image/sha256.h"
#include "text/utf8_escape.h"
#include "text/utf8_path.h"

namespace kestrun::cli {

namespace {

std::string Hex16(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

// "2026-01-31T12:34:56.789Z"
std::string UtcTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            t - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string Reason() {
    return std::generic_category().message(errno != 0 ? errno : EIO);
}

// `file` opened for appending, unbuffered, so that each record goes out in a single write.
std::FILE* OpenForAppending(const std::string& file, std::string& reason) {
    std::FILE* out = OpenOutputUtf8(file, true, reason);
    if (out != nullptr) {
        std::setvbuf(out, nullptr, _IONBF, 0);
    }
    return out;
}

// Whether the regular file `file` ends in the middle of a line.
bool EndsMidLine(const std::string& file) {
    std::error_code error;
    const std::filesystem::path path = PathFromUtf8(file);
    if (!std::filesystem::is_regular_file(path, error) ||
        std::filesystem::file_size(path, error) == 0 || error) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    in.seekg(-1, std::ios::end);
    char last = '\n';
    return in.get(last) && last != '\n';
}

}  // namespace

line::RunRecord RecordOf(const CliView::Outcome& outcome, const std::string& path,
                         const std::string& port, const std::optional<HidInterfaceInfo>& info,
                         std::chrono::system_clock::time_point started) {
    line::RunRecord record;
    record.port = port;
    record.path = path;
    if (info) {
        record.vendor_id = info->VendorId;
        record.product_id = info->ProductId;
    }
    record.ran = true;
    record.ok = outcome.success;
    if (!outcome.success) {
        record.phase = outcome.phase_key;
        record.phase_caption = outcome.failed_phase;
        record.error = std::string(Info(outcome.error).name);
    }
    record.seconds = outcome.seconds;
    record.started = started;
    return record;
}

std::optional<FirmwareFacts> ReadFirmwareFacts(const std::string& file, const ImageStore& image) {
    FirmwareFacts facts;
    facts.name = EscapedUtf8(PathToUtf8(PathFromUtf8(file).filename()), facts.name_escaped);
    if (!image.Source().sha256.empty()) {
        // What the load read: a file replaced or still growing since is not what was loaded.
        facts.length = image.Source().length;
        facts.sha256 = image.Source().sha256;
    } else {
        std::FILE* in = OpenUtf8(file, "rb");
        if (in == nullptr) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        const bool failed = std::ferror(in) != 0;
        std::fclose(in);
        if (failed) {
            return std::nullopt;
        }
        facts.length = bytes.size();
        facts.sha256 = Sha256Hex(bytes);
    }
    // The sums stand in the trailer behind the code, whose length the header gives.
    const std::uint32_t length = image.ImageLength();
    if (length >= kImageOverhead && image.At(0) == ImageHeader::kMagic0 &&
        image.At(1) == ImageHeader::kMagic1) {
        const std::uint32_t code = (std::uint32_t{image.At(2)} << 8) | image.At(3);
        const std::uint64_t trailer = kCodeOffset + code;
        if (trailer + ImageTrailer::kSize <= length) {
            facts.header_sum = Hex16((unsigned{image.At(trailer)} << 8) | image.At(trailer + 1));
            facts.code_sum = Hex16((unsigned{image.At(trailer + 2)} << 8) | image.At(trailer + 3));
        }
    }
    return facts;
}

std::unique_ptr<UnitReport> UnitReport::Open(const std::string& file, const std::string& firmware,
                                             const ImageStore& image, Output& output, int& status,
                                             const std::optional<Job>& job) {
    std::optional<FirmwareFacts> facts = ReadFirmwareFacts(firmware, image);
    if (facts && job) {
        facts->job = job->name;
        facts->job_sha256 = job->file_sha256;
    }
    if (!facts) {
        status = output.Fail(ErrorCode::FirmwareOpen,
                             "kestrun-cli: cannot read the firmware file again for the report.\n" +
                                 firmware + ": " + Reason());
        return nullptr;
    }
    std::string reason;
    std::FILE* out = OpenForAppending(file, reason);
    if (out == nullptr) {
        status = output.Fail(ErrorCode::OutputWrite,
                             "kestrun-cli: cannot write the report file.\n" + file + ": " + reason);
        return nullptr;
    }
    return std::unique_ptr<UnitReport>(new UnitReport(out, file, std::move(*facts), output));
}

UnitReport::~UnitReport() {
    std::fclose(out_);
}

namespace {
// The text, or null when it is empty.
nlohmann::ordered_json OrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}
}  // namespace

nlohmann::ordered_json UnitReport::Line(const line::RunRecord& record, const FirmwareFacts& facts) {
    nlohmann::ordered_json line = {
        {"time", UtcTime(record.started)},
        {"port", record.port.empty() ? "-" : record.port},
        {"path", record.path},
        {"usb", Hex4(record.vendor_id) + ":" + Hex4(record.product_id)},
        {"firmware", facts.name},
        {"length", facts.length},
        {"sha256", facts.sha256},
        {"header_sum", OrNull(facts.header_sum)},
        {"code_sum", OrNull(facts.code_sum)},
        {"ok", record.ok},
        {"phase", OrNull(record.ok ? std::string{} : record.phase)},
        {"error", OrNull(record.ok ? std::string{} : record.error)},
        {"seconds", record.seconds},
    };
    if (!record.backup.empty()) {
        line["backup"] = record.backup;
        line["backup_sha256"] = record.backup_sha256;
    }
    if (!facts.job.empty()) {
        // Said only where it applies, as below.
        line["job"] = facts.job;
        line["job_sha256"] = facts.job_sha256;
    }
    if (facts.name_escaped) {
        // Said only where it applies: readers of earlier reports see no new key.
        nlohmann::ordered_json escaped = nlohmann::ordered_json::object();
        for (auto it = line.begin(); it != line.end(); ++it) {
            escaped[it.key()] = it.value();
            if (it.key() == "firmware") {
                escaped["firmware_escaped"] = true;
            }
        }
        return escaped;
    }
    return line;
}

void UnitReport::Write(const line::RunRecord& record) {
    // Never throws: every text in it is UTF-8, and anything else would be replaced.
    const std::string line =
        Line(record, facts_)
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    std::lock_guard lock(mutex_);
    const std::string text = (EndsMidLine(file_) ? "\n" : "") + line;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out_) == text.size()) {
        return;
    }
    std::clearerr(out_);
    if (told_) {
        return;
    }
    told_ = true;
    output_.Lost("kestrun-cli: cannot write the report file; the runs go on without it.\n" + file_ +
                 ": " + Reason());
}

bool OpenReport(const std::optional<std::string>& file, const std::string& firmware,
                const ImageStore& image, Output& output, int& status,
                std::unique_ptr<UnitReport>& report, const std::optional<Job>& job) {
    if (!file) {
        return true;
    }
    report = UnitReport::Open(*file, firmware, image, output, status, job);
    return report != nullptr;
}

}  // namespace kestrun::cli
