// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "device/hid_bus.h"

namespace kestrun {

// A text file written a line at a time, each line flushed, so that it shows what happened up
// to a crash or a stop. Safe from several threads.
class LineFile {
  public:
    // Called once, at the first line that cannot be written, with the system's reason; later
    // lines are dropped.
    using WriteErrorHandler = std::function<void(const std::string& reason)>;

    // Opens (truncates) the file; check ok() afterwards.
    explicit LineFile(const std::string& file, WriteErrorHandler on_write_error = {});
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    bool ok() const { return out_ != nullptr; }
    // The reason the file could not be opened (when !ok()).
    const std::string& OpenError() const { return open_error_; }
    // Writes `line`, which carries its own line end.
    void Write(const std::string& line);

  private:
    std::mutex mutex_;
    std::FILE* out_ = nullptr;
    std::string open_error_;
    WriteErrorHandler on_write_error_;
    bool write_failed_ = false;
};

// Writes every exchange of a bus to a text file, one line each:
//   open <path> ok|fail
//   set <path> <all report bytes, lowercase hex> ok|fail [reason]
//   get <path> <all report bytes after the request, lowercase hex> ok|fail [reason]
// naming the path of the interface, so that the exchanges of several chips driven at once can
// be told apart.
// where the reason is a word given when the request rules refused the request.
class TraceRecorder {
  public:
    // Called once, at the first line that cannot be written, with the system's reason; the
    // exchanges go on untraced.
    using WriteErrorHandler = LineFile::WriteErrorHandler;

    // Opens (truncates) the file; check ok() afterwards.
    explicit TraceRecorder(const std::string& file, WriteErrorHandler on_write_error = {})
        : file_(file, std::move(on_write_error)) {}

    bool ok() const { return file_.ok(); }
    // The reason the file could not be opened (when !ok()).
    const std::string& OpenError() const { return file_.OpenError(); }

    void Open(const std::string& path, bool ok);
    void Set(const std::string& path, std::span<const std::uint8_t> report, bool ok,
             const char* reason = nullptr);
    void Get(const std::string& path, std::span<const std::uint8_t> report, bool ok,
             const char* reason = nullptr);

  private:
    void Line(const char* verb, const std::string& path, std::span<const std::uint8_t> bytes,
              bool ok, const char* reason);

    LineFile file_;
};

// A bus that passes everything to another bus and records the exchanges.
class TracingBus final : public HidBus {
  public:
    TracingBus(HidBus& inner, TraceRecorder& recorder) : inner_(inner), recorder_(recorder) {}

    std::vector<std::string> Enumerate() override { return inner_.Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override {
        return inner_.Describe(path);
    }
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override {
        return inner_.DeclaredReportsOf(path);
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
    HidBus& inner_;
    TraceRecorder& recorder_;
};

// Lowercase hex of every byte, without separators.
std::string HexString(std::span<const std::uint8_t> bytes);

}  // namespace kestrun
