// SPDX-License-Identifier: Apache-2.0
#include "device/trace.h"

#include "text/utf8_path.h"

namespace kestrun {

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

TraceRecorder::TraceRecorder(const std::string& file) : out_(PathFromUtf8(file), std::ios::trunc) {}

void TraceRecorder::Open(const std::string& path, bool ok) {
    std::lock_guard lock(mutex_);
    out_ << "open " << path << (ok ? " ok\n" : " fail\n");
    out_.flush();
}

void TraceRecorder::Set(std::span<const std::uint8_t> report, bool ok, const char* reason) {
    Line("set", report, ok, reason);
}

void TraceRecorder::Get(std::span<const std::uint8_t> report, bool ok, const char* reason) {
    Line("get", report, ok, reason);
}

void TraceRecorder::Line(const char* verb, std::span<const std::uint8_t> bytes, bool ok,
                         const char* reason) {
    const std::string hex = HexString(bytes);
    std::lock_guard lock(mutex_);
    out_ << verb << ' ' << hex << (ok ? " ok" : " fail");
    if (!ok && reason != nullptr) {
        out_ << ' ' << reason;
    }
    out_ << '\n';
    out_.flush();
}

namespace {

class TracingDevice final : public HidDevice {
  public:
    TracingDevice(std::unique_ptr<HidDevice> inner, TraceRecorder& recorder)
        : inner_(std::move(inner)), recorder_(recorder) {}

    std::optional<HidAttributes> GetAttributes() override { return inner_->GetAttributes(); }
    const char* RefusalReason() const override { return inner_->RefusalReason(); }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        const bool ok = inner_->SetFeature(report);
        recorder_.Set(report, ok, inner_->RefusalReason());
        return ok;
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        const bool ok = inner_->GetFeature(report);
        recorder_.Get(report, ok, inner_->RefusalReason());
        return ok;
    }

  private:
    std::unique_ptr<HidDevice> inner_;
    TraceRecorder& recorder_;
};

}  // namespace

std::unique_ptr<HidDevice> TracingBus::Open(const std::string& path, OpenMode mode) {
    std::unique_ptr<HidDevice> device = inner_.Open(path, mode);
    recorder_.Open(path, device != nullptr);
    if (!device) {
        return nullptr;
    }
    return std::make_unique<TracingDevice>(std::move(device), recorder_);
}

}  // namespace kestrun
