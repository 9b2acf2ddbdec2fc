// SPDX-License-Identifier: Apache-2.0
// `bug-report`: what a maintainer needs, in one tar archive (tar reads it on every Linux and on
// Windows 10 and later; our own writer, no library): the version, the platform, `list -v`, the
// recording of the last run made with --record, and the facts `info` gives of a firmware file.
// The firmware and updater bytes of the recording are left out unless --with-firmware.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/bug_report.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "device/hid_bus.h"
#include "device/recording.h"
#include "image/sha256.h"
#include "session/last_recording.h"
#include "text/utf8_path.h"
#include "version.h"

namespace kestrun::cli {

namespace {

// Gathers every part of the report in memory, packs the parts as tar entries and writes the
// archive in one step at the end. RunBugReport drives it: other commands run inside Captured,
// which turns what they print into text, and the last recording passes through LeaveOutFirmware
// unless the options keep it whole. A part that cannot be had becomes a line of text in the
// report, so the command fails only when the archive itself cannot be written. TarWriter takes its
// Add calls first and then one Finish, which empties it.
constexpr std::uint8_t kWriteBlockCode = 0xF8;
constexpr std::uint8_t kReadBlockCode = 0xF7;

// The block data of the updater's transfer: a WriteBlock or ReadBlock report after its header.
bool IsBlockData(const std::vector<std::uint8_t>& bytes, std::uint8_t code) {
    // The size is compared first, so the two bytes are read only from a report of the command
    // size; an empty or short one is simply not block data.
    return bytes.size() == kCommandReportSize && bytes[1] == code && bytes[2] == 0x00;
}

// Nothing when the file cannot be opened; an empty file gives an empty string, so the caller can
// tell the two apart.
std::optional<std::string> ReadWhole(const std::string& file) {
    std::ifstream in(PathFromUtf8(file), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a command prints, captured from a scratch file.
template <typename Command>
std::string Captured(Command command) {
    // Output and errors go to separate files, so the text holds all of the first and then all of
    // the second, whatever order they were printed in.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Either file may fail alone, so the one that did open is closed before returning.
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) {
            std::fclose(out);
        }
        if (err != nullptr) {
            std::fclose(err);
        }
        return "(could not be run: no scratch file)\n";
    }
    int status = 0;
    {
        // The inner scope ends the Output before the files are read, so nothing it does with them
        // in its destructor can come after the rewind.
        Output output(OutputSettings{}, out, err);
        status = command(output);
    }
    std::string text;
    // The position stands at the end of what was written, hence the rewind; C also requires a
    // flush or a reposition between writing and reading one stream. Closing a tmpfile deletes it.
    for (std::FILE* file : {out, err}) {
        std::fflush(file);
        std::rewind(file);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    // A failing command does not fail the report: its status is kept as text, so one that returns
    // 3 ends with "(exit status 3)".
    return text + "(exit status " + std::to_string(status) + ")\n";
}

std::string Platform() {
#ifdef _WIN32
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // The version the program is told (the manifest declares Windows 10 and later).
    using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto get = reinterpret_cast<GetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    // Zero is success. Version 10.0 with build 19045 gives "Windows 10.0 build 19045"; if the
    // function is not found or fails, the bare name is used.
    if (get != nullptr && get(&info) == 0) {
        return "Windows " + std::to_string(info.dwMajorVersion) + "." +
               std::to_string(info.dwMinorVersion) + " build " +
               std::to_string(info.dwBuildNumber) + "\n";
    }
    return "Windows\n";
#else
    utsname name{};
    if (uname(&name) != 0) {
        return "unknown\n";
    }
    return std::string(name.sysname) + " " + name.release + " " + name.machine + "\n";
#endif
}

// An archive in the POSIX tar format (ustar), of regular files only.
class TarWriter {
  public:
    // Appends one entry: a 512-byte header, the data, and zeros up to the next multiple of 512.
    // The header starts as zeros, so the fields not set here stay empty. Names must fit in 100
    // bytes; a longer one is cut.
    void Add(const std::string& name, std::string_view data) {
        std::array<char, 512> header{};
        const auto put = [&](std::size_t offset, std::size_t size, std::string_view text) {
            std::memcpy(header.data() + offset, text.data(), std::min(size, text.size()));
        };
        const auto octal = [&](std::size_t offset, std::size_t size, unsigned long long value) {
            char digits[24];
            // Zero-padded octal, one digit shorter than the field, whose last byte stays NUL: 0644
            // in 8 bytes is "0000644", and a size of 1000 in 12 bytes is "00000001750".
            std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(size - 1), value);
            put(offset, size - 1, digits);
        };
        put(0, 100, name);
        octal(100, 8, 0644);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, data.size());
        // Entries carry the time they are added, not the date of the file they came from.
        octal(136, 12, static_cast<unsigned long long>(std::time(nullptr)));
        header[156] = '0';
        // The NUL belongs to the field, so the length is given; a view made from the literal alone
        // would stop before it.
        put(257, 6, std::string_view("ustar\0", 6));
        put(263, 2, "00");
        // The checksum is taken with its own field read as eight spaces, so this must come after
        // the other fields are set and before the sum.
        std::memset(header.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (const char c : header) {
            sum += static_cast<unsigned char>(c);
        }
        char checksum[8];
        // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits are
        // enough.
        std::snprintf(checksum, sizeof checksum, "%06o", sum);
        put(148, 7, std::string_view(checksum, 7));  // six digits, then NUL, then the space
        bytes_.append(header.data(), header.size());
        bytes_.append(data);
        // The outer remainder keeps data that ends on a block boundary from gaining a block of
        // zeros: 1000 bytes get 24, 1024 get none.
        bytes_.append((512 - data.size() % 512) % 512, '\0');
    }
    std::string Finish() {
        // Two blocks of zeros end a tar archive. The bytes are moved out, so this is called once,
        // after the last Add.
        bytes_.append(1024, '\0');
        return std::move(bytes_);
    }

  private:
    std::string bytes_;
};

}  // namespace

// Works line by line. In a set or get line of at least four tokens the third is parsed as hex; the
// report's size, its block code or an earlier block read on the same path then decides whether it
// is replaced. A line whose bytes do not parse passes through.
std::string LeaveOutFirmware(std::string_view recording) {
    std::string out;
    std::map<std::string, bool, std::less<>> block_read;  // by path: the last set asked for data
    while (!recording.empty()) {
        const auto end = recording.find('\n');
        const std::string_view raw = recording.substr(0, end);
        recording = end == std::string_view::npos ? std::string_view{} : recording.substr(end + 1);
        const std::vector<std::string_view> tokens = RecordingTokens(raw);
        std::optional<std::vector<std::uint8_t>> bytes;
        if (tokens.size() >= 4 && (tokens[0] == "set" || tokens[0] == "get")) {
            bytes = ParseHex(tokens[2]);
        }
        bool leave_out = false;
        if (bytes && !bytes->empty()) {
            // Data reports carry firmware, updater code or read-back flash both ways.
            leave_out = bytes->size() == kDataReportSize;
            // The answer to a block read is not recognised by its own bytes, so the request is
            // remembered, and per path, so that one device's request does not mark another's
            // answer.
            bool& asked = block_read[std::string(tokens[1])];
            if (tokens[0] == "set") {
                // Each set overwrites the mark: a block read followed by another command no longer
                // affects the next get.
                asked = IsBlockData(*bytes, kReadBlockCode);
                leave_out = leave_out || IsBlockData(*bytes, kWriteBlockCode);
            } else {
                // One block read covers one get. The exchange clears the mark, so a second get on
                // that path is judged by its size alone.
                leave_out = leave_out || std::exchange(asked, false);
            }
        }
        if (!leave_out) {
            out.append(raw);
            out.push_back('\n');
            continue;
        }
        // Equal bytes give equal hashes, so a replaced report can still be compared with a known
        // block.
        const std::string replaced =
            "sha256:" + Sha256Hex(*bytes) + ":" + std::to_string(bytes->size());
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            out.append(i == 2 ? std::string_view(replaced) : tokens[i]);
            out.push_back(i + 1 < tokens.size() ? ' ' : '\n');
        }
    }
    return out;
}

int RunBugReport(const GlobalOptions& global, const BugReportOptions& options, Output& output) {
    constexpr const char* kFolder = "kestrun-bug-report/";
    TarWriter tar;
    std::vector<std::pair<std::string, std::string>> contents;  // name, what it is
    // Keeps the archive and `contents` in step; the README and the lines printed at the end are
    // both made from that list.
    const auto add = [&](const std::string& name, std::string_view data, std::string what) {
        tar.Add(kFolder + name, data);
        contents.emplace_back(name, std::move(what));
    };

    add("version.txt", "kestrun-cli " KESTRUN_VERSION "\n", "the program's version");
    add("platform.txt", Platform(), "the operating system and machine");
    // The listing runs on a copy without recording and trace: opening either truncates its file,
    // which could be the very recording collected below. JSON is off so that the entry is plain
    // text.
    GlobalOptions listing = global;
    listing.recording.reset();
    listing.trace.reset();
    listing.json = false;
    add("list-verbose.txt",
        Captured([&](Output& out) { return RunList(listing, true, false, out); }),
        "what list -v shows now" + std::string(global.sim ? " (on the simulated chips)" : ""));

    // Stays empty when a recording goes in; otherwise it says why there is none, as one line with
    // its newline.
    std::string recording_note;
    if (const std::optional<std::string> file = LastRecording()) {
        if (const std::optional<std::string> text = ReadWhole(*file)) {
            add("recording.krec", options.with_firmware ? *text : LeaveOutFirmware(*text),
                options.with_firmware
                    ? "the recording of the last run made with --record, whole"
                    : "the recording of the last run made with --record; firmware, updater and "
                      "flash bytes replaced by their length and SHA-256");
        } else {
            recording_note = "The last recording (" + *file + ") can no longer be read.\n";
        }
    } else {
        recording_note =
            "No recording: no run was made with --record FILE (run it again with it).\n";
    }
    if (options.firmware) {
        std::string facts = Captured([&](Output& out) { return RunInfo(*options.firmware, out); });
        // The folder it came from stays on this machine.
        const std::string name = PathToUtf8(PathFromUtf8(*options.firmware).filename());
        if (const auto at = facts.find(*options.firmware); at != std::string::npos) {
            facts.replace(at, options.firmware->size(), name);
        }
        add("firmware-info.txt", facts, "what info shows of " + name);
    }

    // Built last, because what it lists depends on the options and on whether a recording could be
    // read.
    std::string readme = "A kestrun bug report. It holds:\n";
    for (const auto& [name, what] : contents) {
        readme += "  " + name + ": " + what + "\n";
    }
    readme += recording_note;
    tar.Add(std::string(kFolder) + "README.txt", readme);

    std::string reason;
    std::FILE* out = OpenOutputUtf8(options.output, false, reason);
    const std::string archive = tar.Finish();
    // Closing is part of the test, since buffered bytes may reach the disk only then. The exchange
    // clears `out` before the result is known, so a failed close is not repeated below, while a
    // short write leaves it set and still to be closed.
    if (out == nullptr || std::fwrite(archive.data(), 1, archive.size(), out) != archive.size() ||
        std::fclose(std::exchange(out, nullptr)) != 0) {
        if (out != nullptr) {
            std::fclose(out);
        }
        return output.Fail(ErrorCode::OutputWrite,
                           "cannot write the bug report.\n" + options.output + ": " +
                               (reason.empty() ? std::string("write failed") : reason));
    }
    output.Line("Bug report " + options.output + " (a tar archive) holds:");
    // The README went straight to the archive and not through `add`, so `contents` lacks it and it
    // is named here.
    output.Line("  README.txt: what follows");
    for (const auto& [name, what] : contents) {
        output.Line("  " + name + ": " + what);
    }
    if (!recording_note.empty()) {
        // Drops the newline that the note carries for the README.
        output.Line(recording_note.substr(0, recording_note.size() - 1));
    }
    output.Event({{"event", "bug_report"}, {"file", options.output}});
    return kExitOk;
}

}  // namespace kestrun::cli
