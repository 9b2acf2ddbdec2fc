// SPDX-License-Identifier: Apache-2.0
// A recording of a bus: every interface that was there or came and went (its port, USB ids,
// instance and report descriptor), the order the bus listed them in, and every open, attribute
// read and feature report with its answer and time, one line each, in the order they happened.
// It is what a replay (`--sim=replay=FILE`) plays back. The format is in the README ("Recordings
// and replay"); a change to it that older readers can skip (a new key=value field, a new line
// kind) raises the minor version, any other change the major one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.h"
#include "device/hid_bus.h"
#include "device/trace.h"

namespace kestrun {

// The version written; readers take every minor version of the same major one.
inline constexpr int kRecordingMajor = 1;
inline constexpr int kRecordingMinor = 1;
// The first line of every recording, before its version ("kestrun-recording 1.1").
inline constexpr std::string_view kRecordingMagic = "kestrun-recording";

struct RecordingLine {
    enum class Verb {
        Present,     // there when the recording started
        Arrive,      // came onto the bus
        Leave,       // left the bus
        List,        // what the bus listed from then on, in its order
        Open,        // an open, with its mode and outcome
        Attributes,  // an attribute read and its answer
        Set,         // a feature report sent
        Get,         // a feature report fetched
    };
    Verb verb = Verb::Set;
    int number = 0;                  // the line's number in the file, from 1
    std::string path;                // every verb but List
    std::vector<std::string> paths;  // List
    // Present, Arrive: what the bus told of the interface.
    HidInterfaceInfo info;
    std::optional<std::vector<std::uint8_t>> descriptor;
    std::optional<DeclaredReports> declared;
    // Open
    OpenMode mode = OpenMode::Read;
    // Attributes: the answer, nothing when the read failed.
    std::optional<HidAttributes> attributes;
    // Set: the report sent; Get: the report after the request. Left out (empty) where a bug
    // report keeps only its length and SHA-256.
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;  // the report's length, also when its bytes are left out
    bool left_out = false;
    std::string sha256;  // lowercase hex, when left out
    // Open, Attributes, Set, Get
    bool ok = true;
    std::string reason;             // Set, Get: the device-side refusal word; Open: the bus's error
    std::optional<double> seconds;  // since the recording started (from 1.1)

    bool IsExchange() const { return verb >= Verb::Open; }
};

struct Recording {
    int major = kRecordingMajor;
    int minor = kRecordingMinor;
    std::vector<RecordingLine> lines;
};

// Reads a recording; nothing, with a message naming the line in `error`, when it is not one
// this version can read.
std::optional<Recording> ParseRecording(std::string_view text, std::string& error);

// The words of a line, split at spaces.
std::vector<std::string_view> RecordingTokens(std::string_view line);
// Bytes from lowercase or uppercase hex digits; nothing when it is not hex.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

// A bus that passes everything to another bus and writes a recording of it to a file. Put it
// right above the backend, below the request rules: what the rules refuse never reaches the
// backend, and a replay under the same rules refuses it again. Safe from several threads.
class RecordingBus final : public HidBus {
  public:
    // Opens (truncates) `file` and writes the interfaces present now; check ok() afterwards.
    // `program` goes into the recording's comment line ("kestrun-cli 1.3.6").
    RecordingBus(std::unique_ptr<HidBus> inner, Clock& clock, const std::string& file,
                 const std::string& program, LineFile::WriteErrorHandler on_write_error = {});
    ~RecordingBus() override;

    bool ok() const { return file_.ok(); }
    const std::string& OpenError() const { return file_.OpenError(); }

    std::vector<std::string> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override {
        return inner_.Describe(path);
    }
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override {
        return inner_.DeclaredReportsOf(path);
    }
    std::optional<std::vector<std::uint8_t>> ReportDescriptorOf(const std::string& path) override {
        return inner_.ReportDescriptorOf(path);
    }
    bool MayProbe(const std::string& path) override { return inner_.MayProbe(path); }
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return inner_.Subscribe(std::move(wake));
    }
    bool IsSimulated() const override { return inner_.IsSimulated(); }
    std::optional<std::string> PortLockSpace() const override { return inner_.PortLockSpace(); }
    std::string PortLockId(const std::string& port) override { return inner_.PortLockId(port); }
    std::string LastError() const override { return inner_.LastError(); }
    std::string AccessHint(Language language) const override { return inner_.AccessHint(language); }

  private:
    class Device;
    struct Known {
        std::string instance;
    };
    // Writes what changed since the bus last listed `paths` (needs mutex_).
    void SyncLocked(const std::vector<std::string>& paths);
    // Writes an interface that the recording does not know yet as arrived (needs mutex_).
    void LearnLocked(const std::string& path);
    std::string InterfaceLine(const char* verb, const std::string& path);
    std::string Time();
    void Exchange(const std::string& line);

    std::unique_ptr<HidBus> owned_;
    HidBus& inner_;
    Clock& clock_;
    Clock::time_point start_;
    LineFile file_;
    std::mutex mutex_;  // the interfaces known, and the order of the lines
    std::vector<std::pair<std::string, Known>> present_;
    std::vector<std::string> listed_;
};

// A text token of a recording: bytes outside the printable ASCII, spaces, '%' and '=' as %XX.
std::string EscapeToken(std::string_view text);

}  // namespace kestrun
