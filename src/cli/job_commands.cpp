// SPDX-License-Identifier: Apache-2.0
// `job create` and `job show`: a job file written from a firmware file and the options of each
// of its fields, and a job file shown with whether its files still match their SHA-256.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "cli/bus_session.h"
#include "cli/cli.h"
#include "cli/image_file.h"
#include "cli/output.h"
#include "cli/upgrade_common.h"
#include "device/device_state.h"
#include "image/sha256.h"
#include "session/job.h"
#include "text/strings.h"
#include "text/utf8_path.h"
#include "upgrade/pretreatment.h"

namespace kestrun::cli {

namespace {

namespace fs = std::filesystem;

// `file` as the job at `job_path` names it: relative to the job's folder where it can be, with
// '/' between folders on every system.
std::string NameFromJob(const std::string& job_path, const std::string& file) {
    // lexically_relative compares path components without looking at the disk, so both sides are
    // made absolute and canonical first; a link or a ".." left in one of them would give a wrong
    // name. weakly_canonical also accepts a path whose last parts do not exist yet, as the job's
    // own may not.
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(fs::absolute(PathFromUtf8(file), ec), ec);
    const fs::path folder =
        fs::weakly_canonical(fs::absolute(PathFromUtf8(job_path), ec).parent_path(), ec);
    // A job at /work/jobs/a.job with firmware /work/fw/a.bin gives "../fw/a.bin". The result is
    // empty when the two have no common root, such as different drives on Windows; the absolute
    // path is stored then.
    const fs::path relative = target.lexically_relative(folder);
    std::string name = PathToUtf8(relative.empty() ? target : relative);
#ifdef _WIN32
    // Only Windows treats the backslash as a separator; elsewhere it is an ordinary character of a
    // file name and has to stay.
    std::replace(name.begin(), name.end(), '\\', '/');
#endif
    return name;
}

// "2097152", "2048K", "2M": a number of bytes; nothing when it is not one up to 4 GiB - 1.
std::optional<std::uint32_t> ParseSize(const std::string& text) {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number look too large.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull takes "-1" without complaint and wraps it to a huge value, hence the look at the
    // first character. An end that has not moved means there were no digits.
    if (text.empty() || end == text.c_str() || errno == ERANGE || text[0] == '-') {
        return std::nullopt;
    }
    // Everything after the digits has to be exactly one known unit: "2MB" leaves "MB", gets scale
    // 0 and is refused.
    const std::string unit(end);
    const unsigned long long scale = unit.empty()                 ? 1
                                     : unit == "K" || unit == "k" ? 1024
                                     : unit == "M" || unit == "m" ? 1024 * 1024
                                                                  : 0;
    // Dividing the limit avoids a product that could overflow. For "M" the limit is 4294967295 /
    // 1048576 = 4095, so "4095M" passes and "4096M" does not. The test for 0 comes first, since it
    // also guards the division.
    if (scale == 0 || value > 0xFFFFFFFFull / scale) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value * scale);
}

// "a7", "b7" or six hex digits of a supported chip.
std::optional<ChipId> ParseChipOption(const std::string& text) {
    std::optional<ChipId> id = ParseChipId(text);
    // The short form is completed to six digits, "a7" becoming "a7130a", and then goes through the
    // same parser and the same support check as a full one.
    if (!id && text.size() == 2) {
        id = ParseChipId(text + "130a");
    }
    if (!id || !IsSupportedChipId((*id)[0], (*id)[1], (*id)[2])) {
        return std::nullopt;
    }
    return id;
}

// The identification bytes and flash size of the one chip attached, read without switching it
// into upgrade mode. A failure is told; the exit status is returned then.
std::optional<int> ReadAttachedChip(const GlobalOptions& global, Output& output, Job& job) {
    std::string error;
    ErrorCode code = ErrorCode::Usage;
    auto session = BusSession::Open(global, output, error, code);
    if (!session) {
        return output.Fail(code, error);
    }
    // The state works on the session's bus; being declared after the session, it is destroyed
    // before it.
    DeviceState state(session->Bus(), SystemClock::Instance());
    ChipLink& link = state.ChipLink;
    const std::uint8_t count = link.EnumerateChips();
    if (count == 0) {
        return NoChipFound(output, session->Bus());
    }
    if (count > 1) {
        return output.Fail(ErrorCode::Usage,
                           "--from-chip reads the one chip attached, and " + std::to_string(count) +
                               " are: attach only the chip the job is for, or give --chip and "
                               "--min-flash");
    }
    // The count is exactly 1 here, so index 0 exists. The flash size is read while the chip is
    // open, before the handle is let go. It is this chip's whole flash that becomes the job's
    // minimum, not the length of the image.
    link.OpenChip(link.Paths[0]);
    job.chips.ids = {link.Ids[0]};
    job.chips.min_flash = link.ReadFlashSize();
    link.Handle.reset();
    return std::nullopt;
}

// The length and SHA-256 of the file at `path`, read in blocks; nothing when it cannot be read.
std::optional<std::pair<std::uint64_t, std::string>> HashFile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Sha256Hasher hasher;
    std::vector<std::uint8_t> block(std::size_t{1} << 16);
    // The last read usually comes up short and fails the stream, yet its bytes still count, so
    // gcount is hashed before the loop tests the stream again. A file of 70000 bytes is hashed as
    // 65536 and then 4464; an empty file as one block of 0 bytes.
    while (in) {
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        hasher.Update(std::span(block).first(static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end of the file sets failbit as well, so only badbit tells a read error from a
    // normal end.
    if (in.bad()) {
        return std::nullopt;
    }
    const std::uint64_t length = hasher.Length();
    return std::pair{length, HexDigest(hasher.Finish())};
}

}  // namespace

// Nothing is written until every input has been accepted: each check returns before WriteImageFile
// is reached, so a refused option leaves an existing job file alone.
int RunJobCreate(const GlobalOptions& global, const JobCreateOptions& options, Output& output) {
    ImageStore store;
    if (const auto failed = LoadForUpgrade(options.firmware, store, output)) {
        return *failed;
    }
    Job job;
    const std::string stem = PathToUtf8(PathFromUtf8(options.output).stem());
    // The file's stem stands in only when no name was given: "line/a7.job" gives "a7". A name
    // given as empty text does not fall back to it and is refused below.
    job.name = options.name.value_or(stem);
    if (job.name.empty()) {
        return output.Fail(ErrorCode::BadValue, "--name: a job needs a name");
    }
    job.firmware = {NameFromJob(options.output, options.firmware), store.Source().length,
                    store.Source().sha256};
    // Without an updater, job.updater stays unset, and RunJobShow then leaves out both its line
    // and its JSON key.
    if (global.updater) {
        std::string reason;
        const std::optional<UpdaterImage> updater =
            ReadUpdaterImage(PathFromUtf8(*global.updater), reason);
        if (!updater) {
            return output.Fail(ErrorCode::UpdaterFile, reason);
        }
        job.updater = JobFile{NameFromJob(options.output, *global.updater), updater->Bytes.size(),
                              Sha256Hex(updater->Bytes)};
    }
    // The attached chip supplies both the ids and the minimum flash; the chip and size options are
    // read only in the other branch.
    if (options.from_chip) {
        if (const auto failed = ReadAttachedChip(global, output, job)) {
            return *failed;
        }
    } else {
        for (const std::string& text : options.chips) {
            const std::optional<ChipId> id = ParseChipOption(text);
            if (!id) {
                return output.Fail(
                    ErrorCode::BadValue,
                    "--chip: '" + text + "' is not a supported chip: a7, b7, a7130a or b7130a");
            }
            job.chips.ids.push_back(*id);
        }
        // With no chip named, the job accepts both kinds that the short forms a7 and b7 stand for.
        if (job.chips.ids.empty()) {
            job.chips.ids = {{0xA7, 0x13, 0x0A}, {0xB7, 0x13, 0x0A}};
        }
        // By default a chip needs at least room for the image; a size given as an option replaces
        // this value.
        job.chips.min_flash = store.ImageLength();
        if (options.min_flash) {
            const std::optional<std::uint32_t> size = ParseSize(*options.min_flash);
            if (!size) {
                return output.Fail(ErrorCode::BadValue,
                                   "--min-flash: '" + *options.min_flash +
                                       "' is not a size in bytes (2097152, 2048K or 2M)");
            }
            job.chips.min_flash = *size;
        }
    }
    job.ports = options.ports;
    job.auto_start = options.auto_start;
    job.notes = options.notes;
    job.records = options.records;

    // The text is built once, so the digest in the event below is that of the very bytes handed to
    // the sink.
    const std::string text = JobText(job);
    if (const auto error = WriteImageFile(options.output, [&](const ByteSink& sink) {
            return sink(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        })) {
        return output.Fail(ErrorCode::OutputWrite,
                           "The job could not be written; the file is left as it was.\n" +
                               options.output + ": " + *error);
    }
    output.Event({{"event", "job_created"},
                  {"file", options.output},
                  {"name", job.name},
                  {"sha256", Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()))}});
    output.Line("Job " + job.name + " written to " + options.output);
    return kExitOk;
}

int RunJobShow(const std::string& file, Output& output) {
    std::string error;
    const std::optional<Job> job = ReadJob(file, error);
    if (!job) {
        return output.Fail(ErrorCode::JobFile, error);
    }
    // Each call of entry can turn this false and none turns it back, so both files must have gone
    // through entry before the value is reported.
    bool all_match = true;
    // A file of the job with what is found at its place now.
    const auto entry = [&](const JobFile& pinned) {
        const std::string path = JobFilePath(file, pinned.file);
        const auto found = HashFile(path);
        // A file that exists but cannot be read also counts as "missing", since HashFile returns
        // nothing in both cases. "ok" needs the length and the digest to match.
        const char* state = !found ? "missing"
                            : found->first == pinned.length && found->second == pinned.sha256
                                ? "ok"
                                : "changed";
        // The string_view makes this a comparison of text; comparing the bare pointers would not
        // be reliable.
        all_match = all_match && std::string_view(state) == "ok";
        nlohmann::ordered_json json{{"file", pinned.file},
                                    {"path", path},
                                    {"length", pinned.length},
                                    {"sha256", pinned.sha256},
                                    {"state", state}};
        std::string line = pinned.file + "  " + std::to_string(pinned.length) + " bytes  SHA-256 " +
                           pinned.sha256 + "  " + state;
        if (found && std::string_view(state) == "changed") {
            line +=
                " (now " + std::to_string(found->first) + " bytes, SHA-256 " + found->second + ")";
        }
        return std::pair{json, line};
    };
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    std::string id_line;
    for (const ChipId& id : job->chips.ids) {
        ids.push_back(ChipIdText(id));
        id_line += (id_line.empty() ? "" : ", ") + ChipIdText(id);
    }
    const auto [firmware_json, firmware_line] = entry(job->firmware);
    // ordered_json keeps the order of insertion, so the keys come out in the order they are added
    // here and below.
    nlohmann::ordered_json event{{"event", "job"},
                                 {"file", file},
                                 {"sha256", job->file_sha256},
                                 {"name", job->name},
                                 {"firmware", firmware_json}};
    output.Line("Job:        " + job->name + "  (" + file + ", SHA-256 " + job->file_sha256 + ")");
    output.Line("Firmware:   " + firmware_line);
    if (job->updater) {
        const auto [updater_json, updater_line] = entry(*job->updater);
        event["updater"] = updater_json;
        output.Line("Updater:    " + updater_line);
    }
    event["chips"] = {{"ids", ids}, {"min_flash", job->chips.min_flash}};
    event["ports"] = job->ports;
    event["auto_start"] = job->auto_start;
    event["notes"] = job->notes;
    event["files_match"] = all_match;
    output.Line("Chips:      " + id_line + ", flash of at least " +
                std::to_string(job->chips.min_flash) + " bytes");
    // Empty ports and notes only lose their line of text; the JSON event carries both keys
    // regardless.
    if (!job->ports.empty()) {
        std::string ports;
        for (const std::string& port : job->ports) {
            ports += (ports.empty() ? "" : ", ") + port;
        }
        output.Line("Ports:      " + ports);
    }
    output.Line(std::string("Auto start: ") + (job->auto_start ? "yes" : "no"));
    if (!job->notes.empty()) {
        output.Line("Notes:      " + job->notes);
    }
    // The event goes out before the verdict, so a reader of the JSON learns which file differs
    // even when the command fails. A missing file fails it just as a changed one does.
    output.Event(event);
    if (!all_match) {
        return output.Fail(ErrorCode::JobMismatch,
                           "a file of the job does not match its SHA-256: the job would be "
                           "refused");
    }
    return kExitOk;
}

}  // namespace kestrun::cli
