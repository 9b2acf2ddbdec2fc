// SPDX-License-Identifier: Apache-2.0
// `read` and `verify`: a chip's flash read back without writing it, saved to a file or
// compared with a firmware image.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/image_file.h"
#include "cli/readback.h"
#include "cli/upgrade_common.h"
#include "image/image_layout.h"
#include "image/sha256.h"
#include "text/utf8_path.h"
#include "upgrade/flash_reader.h"

namespace kestrun::cli {

namespace {

std::string DeviceName(int device) {
    char text[24];
    std::snprintf(text, sizeof text, "Device%02d", device);
    return text;
}

// Finds the chips as `flash` does (following their switch into upgrade mode). On failure
// returns the exit status, with the message out.
std::optional<int> FindChips(UpgradeRig& rig, Output& output, SurveyResult& survey) {
    RunDriver driver(rig.state, rig.upgrader, {nullptr, NotesTo(output), nullptr}, true);
    switch (SearchChips(rig, driver, output, std::nullopt, survey)) {
        case SearchOutcome::Ready:
            break;
        case SearchOutcome::NoChip:
            return kExitNoChip;
        case SearchOutcome::Interrupted:
            return Stopped(output, rig.interrupts->Last());
    }
    if (const int signal = rig.interrupts->Take()) {
        return Stopped(output, signal);
    }
    for (const std::string& line : survey.lines) {
        output.Line(line);
    }
    return std::nullopt;
}

// The index of chip `device` of the list, or of the chip on `port`; nothing (with the message
// out) when there is none.
std::optional<int> ChooseChip(const SharedState& state, const SurveyResult& survey, int device,
                              const std::optional<std::string>& port, Output& output) {
    if (port) {
        for (int i = 0; i < survey.count; ++i) {
            if (state.DeviceSlots[static_cast<std::size_t>(i)].Port == *port) {
                return i;
            }
        }
        output.Fail(ErrorCode::NoSuchDevice, "There is no chip on port " + *port + ".");
        return std::nullopt;
    }
    if (device > survey.count) {
        output.Fail(ErrorCode::NoSuchDevice, "There is no " + DeviceName(device) + ": " +
                                                 std::to_string(survey.count) + " chip(s) found.");
        return std::nullopt;
    }
    return device - 1;
}

std::string PortOf(const SharedState& state, int index) {
    const std::string& port = state.DeviceSlots[static_cast<std::size_t>(index)].Port;
    return port.empty() ? "-" : port;
}

const char* WayName(ReadWay way) {
    return way == ReadWay::Windows ? "windows" : "blocks";
}

}  // namespace

std::string BackupName(std::string_view port, std::chrono::system_clock::time_point when,
                       std::span<const std::uint8_t> bytes) {
    std::string name(port);
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.';
        c = plain ? c : '_';
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return name + "-" + stamp + "-" + Sha256Hex(bytes).substr(0, 12) + ".bin";
}

InstalledRead ReadChipWithBar(ChipLink& link, const std::string& path, bool whole_flash,
                              Output& output) {
    link.OpenChip(path);
    output.StartTimer();
    output.SetPhase("Read");
    InstalledRead read =
        ReadInstalled(link, whole_flash, [&output](std::uint32_t done, std::uint32_t total) {
            output.Progress(static_cast<int>(std::uint64_t{done} * 100 / std::max(total, 1u)),
                            "read");
            output.Tick();
        });
    output.EndRun();
    return read;
}

std::optional<std::string> SaveRead(const std::string& file, std::span<const std::uint8_t> bytes) {
    return WriteImageFile(file, [bytes](const ByteSink& sink) { return sink(bytes); });
}

InstalledSummary DescribeInstalled(ChipLink& link, bool updater, bool hash) {
    const ReadWay way = updater ? ReadWay::Windows : ReadWay::Blocks;
    const auto not_read = [](const std::string& reason) {
        return InstalledSummary{{{"read", false}, {"reason", reason}},
                                "installed image: not read (" + reason + ")"};
    };
    std::vector<std::uint8_t> header(ImageHeader::kSize);
    if (!ReadFlash(link, way, 0, header)) {
        // In upgrade mode the boot code takes read blocks; the firmware does not.
        return not_read(updater ? "the chip did not answer" : "running its firmware");
    }
    const std::optional<std::uint32_t> extent = ImageExtent(header);
    if (!extent) {
        return not_read("no image header in flash");
    }
    const std::uint32_t code = *extent - static_cast<std::uint32_t>(kImageOverhead);
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> trailer(ImageTrailer::kSize);
    if (hash) {
        image.resize(*extent);
        if (!ReadFlash(link, way, 0, image)) {
            return not_read("the chip stopped answering");
        }
        std::copy(image.end() - ImageTrailer::kSize, image.end(), trailer.begin());
    } else if (!ReadFlash(link, way, ImageHeader::kSize + code, trailer)) {
        return not_read("the chip stopped answering");
    }
    const auto word = [](std::uint16_t value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", value);
        return std::string(text);
    };
    const auto stored_header = static_cast<std::uint16_t>((trailer[0] << 8) | trailer[1]);
    const auto stored_code = static_cast<std::uint16_t>((trailer[2] << 8) | trailer[3]);
    const std::uint16_t header_sum =
        HeaderSum(std::span<const std::uint8_t, ImageHeader::kSize>(header.data(), header.size()));
    InstalledSummary summary;
    summary.json = {{"read", true},
                    {"code_length", code},
                    {"header_sum",
                     {{"stored", stored_header},
                      {"computed", header_sum},
                      {"ok", stored_header == header_sum}}}};
    summary.text = "installed image: code length " + std::to_string(code) + ", HeaderSum " +
                   word(stored_header) + (stored_header == header_sum ? " (right)" : " (wrong)");
    if (hash) {
        const std::uint16_t code_sum = CodeSum(std::span(image).subspan(ImageHeader::kSize, code));
        const std::string digest = Sha256Hex(image);
        summary.json["code_sum"] = {
            {"stored", stored_code}, {"computed", code_sum}, {"ok", stored_code == code_sum}};
        summary.json["sha256"] = digest;
        summary.text += ", CodeSum " + word(stored_code) +
                        (stored_code == code_sum ? " (right)" : " (wrong)") + ", SHA-256 " + digest;
    } else {
        summary.json["code_sum"] = {
            {"stored", stored_code}, {"computed", nullptr}, {"ok", nullptr}};
        summary.text += ", CodeSum " + word(stored_code) + " (not checked without --hash)";
    }
    return summary;
}

std::function<std::optional<std::string>(ChipLink&)> Backups::Hook() {
    return [this](ChipLink& link) { return Save(link); };
}

std::optional<std::string> Backups::Save(ChipLink& link) {
    const auto info = link.Bus().Describe(link.OpenedPath);
    const std::string port = info && !info->PortPath.empty() ? info->PortPath : "-";
    const InstalledRead read = ReadInstalled(link, false);
    if (!read.ok) {
        return "The installed image could not be read for its backup (" + read.failure +
               "); nothing was erased.";
    }
    const std::string file =
        PathToUtf8(PathFromUtf8(dir_) /
                   PathFromUtf8(BackupName(port, std::chrono::system_clock::now(), read.bytes)));
    if (const auto error = SaveRead(file, read.bytes)) {
        return "The backup of the installed image could not be written (" + file + ": " + *error +
               "); nothing was erased.";
    }
    const std::string hash = Sha256Hex(read.bytes);
    {
        std::lock_guard lock(mutex_);
        saved_[port] = {file, hash};
    }
    output_.Note("port " + port + ": the installed image (" + std::to_string(read.bytes.size()) +
                 " bytes) is saved in " + file);
    return std::nullopt;
}

void Backups::Name(line::RunRecord& record) const {
    std::lock_guard lock(mutex_);
    const auto it = saved_.find(record.port.empty() ? "-" : record.port);
    if (it != saved_.end()) {
        record.backup = it->second.first;
        record.backup_sha256 = it->second.second;
    }
}

int RunRead(const GlobalOptions& global, const ReadOptions& options, Output& output) {
    int status = kExitOk;
    const std::unique_ptr<UpgradeRig> rig = UpgradeRig::Open(global, ImageStore{}, output, status);
    if (!rig) {
        return status;
    }
    SurveyResult survey;
    if (const auto failed = FindChips(*rig, output, survey)) {
        return *failed;
    }
    const std::optional<int> index =
        ChooseChip(rig->state, survey, options.device, options.port, output);
    if (!index) {
        return kExitNoChip;
    }
    const std::string path = rig->state.DeviceSlots[static_cast<std::size_t>(*index)].Path;
    const std::string port = PortOf(rig->state, *index);
    const InstalledRead read =
        ReadChipWithBar(rig->state.ChipLink, path, options.whole_flash, output);
    rig->state.ChipLink.Handle.reset();
    if (const int signal = rig->interrupts->Take()) {
        return Stopped(output, signal);
    }
    if (!read.ok) {
        return output.Fail(ErrorCode::ReadFailed, "The chip could not be read: " + read.failure +
                                                      "; no file was written.");
    }
    const std::string file =
        options.output.value_or(BackupName(port, std::chrono::system_clock::now(), read.bytes));
    if (const auto error = SaveRead(file, read.bytes)) {
        return output.Fail(ErrorCode::OutputWrite,
                           "The image read could not be written; the output file is left as "
                           "it was.\n" +
                               file + ": " + *error);
    }
    const std::string hash = Sha256Hex(read.bytes);
    output.Line(DeviceName(*index + 1) + " (port " + port +
                "): " + std::to_string(read.bytes.size()) +
                (read.flash_size == 0 ? " bytes of image" : " bytes of flash") + " read into " +
                file + ", SHA-256 " + hash);
    output.Event({{"event", "read"},
                  {"device", *index + 1},
                  {"path", path},
                  {"port", port},
                  {"file", file},
                  {"length", read.bytes.size()},
                  {"image", read.image},
                  {"way", WayName(read.way)},
                  {"sha256", hash}});
    return kExitOk;
}

int RunVerify(const GlobalOptions& global, const VerifyOptions& options, Output& output) {
    ImageStore image;
    if (const auto failed = LoadForUpgrade(options.firmware, image, output)) {
        return *failed;
    }
    const std::vector<std::uint8_t> expected(image.Image().begin(), image.Image().end());
    int status = kExitOk;
    const std::unique_ptr<UpgradeRig> rig =
        UpgradeRig::Open(global, std::move(image), output, status);
    if (!rig) {
        return status;
    }
    SurveyResult survey;
    if (const auto failed = FindChips(*rig, output, survey)) {
        return *failed;
    }
    std::vector<int> chips;
    if (options.all) {
        for (int i = 0; i < survey.count; ++i) {
            chips.push_back(i);
        }
    } else if (const auto index =
                   ChooseChip(rig->state, survey, options.device, std::nullopt, output)) {
        chips.push_back(*index);
    } else {
        return kExitNoChip;
    }

    ChipLink& link = rig->state.ChipLink;
    int result = kExitOk;
    for (const int index : chips) {
        const std::string path = rig->state.DeviceSlots[static_cast<std::size_t>(index)].Path;
        const std::string port = PortOf(rig->state, index);
        const std::string name = DeviceName(index + 1) + " (port " + port + ")";
        link.OpenChip(path);
        std::vector<std::uint8_t> flash(expected.size());
        output.StartTimer();
        output.SetPhase("Verify");
        const ReadWay way = PrepareRead(link);
        const bool read =
            ReadFlash(link, way, 0, flash, [&output](std::uint32_t done, std::uint32_t total) {
                output.Progress(static_cast<int>(std::uint64_t{done} * 100 / std::max(total, 1u)),
                                "verify");
                output.Tick();
            });
        output.EndRun();
        link.Handle.reset();
        nlohmann::ordered_json event{
            {"event", "verified"}, {"device", index + 1},          {"path", path},
            {"port", port},        {"firmware", options.firmware}, {"length", expected.size()}};
        if (!read) {
            output.Error(name + ": the chip could not be read.");
            event["equal"] = false;
            event["offset"] = nullptr;
            event["error"] = "read_failed";
            output.Event(event);
            result = kExitUpgradeFailed;
            continue;
        }
        const auto differ = std::mismatch(flash.begin(), flash.end(), expected.begin());
        event["equal"] = differ.first == flash.end();
        if (differ.first == flash.end()) {
            event["offset"] = nullptr;
            output.Line(name + ": equal to " + options.firmware + " (" +
                        std::to_string(expected.size()) + " bytes)");
        } else {
            const auto offset = static_cast<std::size_t>(differ.first - flash.begin());
            char text[96];
            std::snprintf(text, sizeof text,
                          ": differs at offset 0x%06llX (chip 0x%02X, file 0x%02X)",
                          static_cast<unsigned long long>(offset), *differ.first, *differ.second);
            event["offset"] = offset;
            event["error"] = "differs";
            output.Line(name + text);
            result = kExitUpgradeFailed;
        }
        output.Event(event);
    }
    if (const int signal = rig->interrupts->Take()) {
        return Stopped(output, signal);
    }
    return result;
}

}  // namespace kestrun::cli
