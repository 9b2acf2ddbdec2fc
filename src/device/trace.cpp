// SPDX-License-Identifier: Apache-2.0
#include "device/trace.h"

#include <cerrno>
#include <system_error>

#include "text/utf8_path.h"

namespace kestrun {

// The high nibble comes first, so 0xA5 becomes "a5"; an empty span gives an empty string.
std::string HexString(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

LineFile::LineFile(const std::string& file, WriteErrorHandler on_write_error)
    : on_write_error_(std::move(on_write_error)) {
    out_ = OpenOutputUtf8(file, false, open_error_);
}

LineFile::~LineFile() {
    if (out_ != nullptr) {
        std::fclose(out_);
    }
}

void LineFile::Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (out_ == nullptr || write_failed_) {
        return;
    }
    // Each line is flushed, so that a trace shows the exchanges up to a crash or a stop.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0) {
        return;
    }
    write_failed_ = true;
    if (on_write_error_) {
        on_write_error_(std::generic_category().message(errno != 0 ? errno : EIO));
    }
}

void TraceRecorder::Open(const std::string& path, bool ok) {
    file_.Write("open " + path + (ok ? " ok\n" : " fail\n"));
}

void TraceRecorder::Set(const std::string& path, std::span<const std::uint8_t> report, bool ok,
                        const char* reason) {
    Line("set", path, report, ok, reason);
}

void TraceRecorder::Get(const std::string& path, std::span<const std::uint8_t> report, bool ok,
                        const char* reason) {
    Line("get", path, report, ok, reason);
}

void TraceRecorder::Line(const char* verb, const std::string& path,
                         std::span<const std::uint8_t> bytes, bool ok, const char* reason) {
    std::string line = verb + (' ' + path) + ' ' + HexString(bytes) + (ok ? " ok" : " fail");
    if (!ok && reason != nullptr) {
        line += ' ';
        line += reason;
    }
    line += '\n';
    file_.Write(line);
}

namespace {

// Wraps one open device and records a request after the inner device has handled it, so a get
// shows the bytes as the call left them and the refusal reason is the one standing after that
// call. The recorder is held by reference and must outlive the device.
class TracingDevice final : public HidDevice {
  public:
    TracingDevice(std::unique_ptr<HidDevice> inner, TraceRecorder& recorder, std::string path)
        : inner_(std::move(inner)), recorder_(recorder), path_(std::move(path)) {}

    std::optional<HidAttributes> GetAttributes() override { return inner_->GetAttributes(); }
    const char* RefusalReason() const override { return inner_->RefusalReason(); }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        const bool ok = inner_->SetFeature(report);
        recorder_.Set(path_, report, ok, inner_->RefusalReason());
        return ok;
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        const bool ok = inner_->GetFeature(report);
        recorder_.Get(path_, report, ok, inner_->RefusalReason());
        return ok;
    }

  private:
    std::unique_ptr<HidDevice> inner_;
    TraceRecorder& recorder_;
    const std::string path_;
};

}  // namespace

std::unique_ptr<HidDevice> TracingBus::Open(const std::string& path, OpenMode mode) {
    std::unique_ptr<HidDevice> device = inner_.Open(path, mode);
    // Recorded before the null check, so that failed opens appear in the trace too.
    recorder_.Open(path, device != nullptr);
    if (!device) {
        return nullptr;
    }
    return std::make_unique<TracingDevice>(std::move(device), recorder_, path);
}

}  // namespace kestrun
