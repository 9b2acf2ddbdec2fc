// SPDX-License-Identifier: Apache-2.0
#include "session/job.h"

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>

#include "image/sha256.h"
#include "text/utf8_path.h"

namespace kestrun {

namespace {

using nlohmann::ordered_json;

bool IsSha256(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A file entry; false with `error` set when it is not one.
bool ReadFileEntry(const nlohmann::json& entry, const char* key, JobFile& out, std::string& error) {
    if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string() ||
        entry["file"].get<std::string>().empty() || !entry.contains("length") ||
        !entry["length"].is_number_unsigned() || !entry.contains("sha256") ||
        !entry["sha256"].is_string() || !IsSha256(entry["sha256"].get<std::string>())) {
        error = std::string("\"") + key +
                "\" must hold \"file\", \"length\" and \"sha256\" (64 lowercase hex digits)";
        return false;
    }
    out.file = entry["file"].get<std::string>();
    out.length = entry["length"].get<std::uint64_t>();
    out.sha256 = entry["sha256"].get<std::string>();
    return true;
}

ordered_json FileEntry(const JobFile& file) {
    return {{"file", file.file}, {"length", file.length}, {"sha256", file.sha256}};
}

// What `json` holds as a job; false with `error` set.
bool ParseJob(const nlohmann::json& json, Job& job, std::string& error) {
    if (!json.is_object()) {
        error = "not a JSON object";
        return false;
    }
    if (!json.contains("kestrun_job") || !json["kestrun_job"].is_number_integer()) {
        error = "no \"kestrun_job\" version: not a job file";
        return false;
    }
    if (json["kestrun_job"].get<long long>() != Job::kVersion) {
        error = "job file version " + json["kestrun_job"].dump() + "; this program reads version " +
                std::to_string(Job::kVersion);
        return false;
    }
    if (!json.contains("name") || !json["name"].is_string() ||
        json["name"].get<std::string>().empty()) {
        error = "\"name\" must be a text that is not empty";
        return false;
    }
    job.name = json["name"].get<std::string>();
    if (!ReadFileEntry(json.value("firmware", nlohmann::json()), "firmware", job.firmware, error)) {
        return false;
    }
    if (json.contains("updater")) {
        job.updater.emplace();
        if (!ReadFileEntry(json["updater"], "updater", *job.updater, error)) {
            return false;
        }
    }
    const nlohmann::json chips = json.value("chips", nlohmann::json());
    if (!chips.is_object() || !chips.contains("ids") || !chips["ids"].is_array() ||
        chips["ids"].empty() || !chips.contains("min_flash") ||
        !chips["min_flash"].is_number_unsigned() ||
        chips["min_flash"].get<std::uint64_t>() > 0xFFFFFFFFu) {
        error = "\"chips\" must hold \"ids\" (one or more) and \"min_flash\" (bytes)";
        return false;
    }
    for (const nlohmann::json& id : chips["ids"]) {
        const std::optional<ChipId> parsed =
            id.is_string() ? ParseChipId(id.get<std::string>()) : std::nullopt;
        if (!parsed) {
            error = "chip id " + id.dump() + " is not six hex digits (\"a7130a\")";
            return false;
        }
        job.chips.ids.push_back(*parsed);
    }
    job.chips.min_flash = chips["min_flash"].get<std::uint32_t>();
    if (json.contains("ports")) {
        if (!json["ports"].is_array()) {
            error = "\"ports\" must be a list of USB ports";
            return false;
        }
        for (const nlohmann::json& port : json["ports"]) {
            if (!port.is_string() || port.get<std::string>().empty()) {
                error = "\"ports\" must be a list of USB ports";
                return false;
            }
            job.ports.push_back(port.get<std::string>());
        }
    }
    if (json.contains("auto_start")) {
        if (!json["auto_start"].is_boolean()) {
            error = "\"auto_start\" must be true or false";
            return false;
        }
        job.auto_start = json["auto_start"].get<bool>();
    }
    if (json.contains("notes")) {
        if (!json["notes"].is_string()) {
            error = "\"notes\" must be a text";
            return false;
        }
        job.notes = json["notes"].get<std::string>();
    }
    if (json.contains("records")) {
        if (!json["records"].is_string()) {
            error =
                "\"records\" must be a text: a database file, a postgresql:// URI, or \"\" for "
                "the default database";
            return false;
        }
        job.records = json["records"].get<std::string>();
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> ParsePortList(std::string_view text) {
    std::vector<std::string> ports;
    for (;;) {
        const auto comma = text.find(',');
        // No USB port path holds a space.
        std::string_view port = text.substr(0, comma);
        port.remove_prefix(std::min(port.find_first_not_of(" \t"), port.size()));
        port.remove_suffix(port.size() - (port.find_last_not_of(" \t") + 1));
        if (port.empty()) {
            return std::nullopt;
        }
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.emplace_back(port);
        }
        if (comma == std::string_view::npos) {
            return ports;
        }
        text.remove_prefix(comma + 1);
    }
}

std::optional<ChipId> ParseChipId(const std::string& text) {
    if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    ChipId id{};
    for (std::size_t i = 0; i < 3; ++i) {
        id[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return id;
}

std::string ChipIdText(const ChipId& id) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", id[0], id[1], id[2]);
    return text;
}

std::optional<Job> ReadJob(const std::string& path, std::string& error) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        error = path + ": not a job file (not JSON)";
        return std::nullopt;
    }
    Job job;
    std::string reason;
    if (!ParseJob(json, job, reason)) {
        error = path + ": " + reason;
        return std::nullopt;
    }
    job.file_sha256 =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return job;
}

std::string JobText(const Job& job) {
    ordered_json json = {
        {"kestrun_job", Job::kVersion}, {"name", job.name}, {"firmware", FileEntry(job.firmware)}};
    if (job.updater) {
        json["updater"] = FileEntry(*job.updater);
    }
    ordered_json ids = ordered_json::array();
    for (const ChipId& id : job.chips.ids) {
        ids.push_back(ChipIdText(id));
    }
    json["chips"] = {{"ids", ids}, {"min_flash", job.chips.min_flash}};
    if (!job.ports.empty()) {
        json["ports"] = job.ports;
    }
    json["auto_start"] = job.auto_start;
    if (!job.notes.empty()) {
        json["notes"] = job.notes;
    }
    if (job.records) {
        json["records"] = *job.records;
    }
    return json.dump(2) + "\n";
}

std::string JobFilePath(const std::string& job_path, const std::string& file) {
    const std::filesystem::path named = PathFromUtf8(file);
    if (named.is_absolute()) {
        return file;
    }
    return PathToUtf8(PathFromUtf8(job_path).parent_path() / named);
}

std::optional<std::string> JobFileMismatch(const std::string& what, const std::string& path,
                                           const JobFile& pinned, std::uint64_t length,
                                           const std::string& sha256) {
    if (length == pinned.length && sha256 == pinned.sha256) {
        return std::nullopt;
    }
    return "the " + what + " file is not the one the job pins: nothing was sent to any chip.\n" +
           path + ": SHA-256 " + sha256 + " (" + std::to_string(length) +
           " bytes)\nthe job's: SHA-256 " + pinned.sha256 + " (" + std::to_string(pinned.length) +
           " bytes)";
}

}  // namespace kestrun
