// SPDX-License-Identifier: Apache-2.0
#include "session/report_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "text/utf8_path.h"

namespace kestrun {

namespace {

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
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

std::optional<records::FirmwareFacts> FirmwareFactsOf(const std::string& file,
                                                      const ImageStore& image,
                                                      const std::optional<Job>& job) {
    std::optional<records::FirmwareFacts> facts = records::ReadFirmwareFacts(file, image);
    if (facts && job) {
        facts->job = job->name;
        facts->job_sha256 = job->file_sha256;
    }
    return facts;
}

std::unique_ptr<ReportFile> ReportFile::Open(const std::string& file, std::string& error) {
    std::string reason;
    std::FILE* out = OpenForAppending(file, reason);
    if (out == nullptr) {
        error = "cannot write the report file.\n" + file + ": " + reason;
        return nullptr;
    }
    return std::unique_ptr<ReportFile>(new ReportFile(out, file));
}

ReportFile::~ReportFile() {
    std::fclose(out_);
}

namespace {
// The text, or null when it is empty.
nlohmann::ordered_json OrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}
}  // namespace

nlohmann::ordered_json ReportFile::Line(const line::RunRecord& record,
                                        const records::FirmwareFacts& facts) {
    nlohmann::ordered_json line = {
        {"time", records::UtcTime(record.started)},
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

bool ReportFile::Append(const line::RunRecord& record, const records::FirmwareFacts& facts,
                        std::string& error) {
    // Never throws: every text in it is UTF-8, and anything else would be replaced.
    const std::string line =
        Line(record, facts).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    std::lock_guard lock(mutex_);
    const std::string text = (EndsMidLine(file_) ? "\n" : "") + line;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out_) == text.size()) {
        return true;
    }
    error = file_ + ": " + Reason();
    std::clearerr(out_);
    return false;
}

}  // namespace kestrun
