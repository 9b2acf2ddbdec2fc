// SPDX-License-Identifier: Apache-2.0
#include "device/hid_rules.h"

#include <cstdlib>
#include <cstring>

namespace kestrun {

// Checks feature requests against the reports an interface declares, and wraps a bus so that
// refused requests fail before the inner device sees them. RuledBus::Open pairs each opened device
// with the declarations for its path, and RuledDevice tests every send and fetch against them,
// keeping the verdict for RefusalReason. Where the declarations are unknown, requests and probing
// are let through.
Refusal CheckFeatureRequest(const std::optional<DeclaredReports>& declared,
                            std::span<const std::uint8_t> report) {
    if (!declared) {
        return Refusal::None;  // the bus cannot tell: the request goes to the device as it is
    }
    // Must come before report[0] is read, which an empty span does not have.
    if (report.empty()) {
        return Refusal::Undeclared;
    }
    const DeclaredReport* feature = declared->Feature(report[0]);
    if (feature == nullptr) {
        return Refusal::Undeclared;
    }
    // The declared size leaves out the id byte: 8 data bytes admit a 9-byte report and refuse a
    // 10-byte one.
    if (report.size() > std::size_t{feature->bytes} + 1) {
        return Refusal::Oversize;
    }
    return Refusal::None;
}

const char* RefusalWord(Refusal refusal) {
    switch (refusal) {
        case Refusal::Undeclared:
            return "undeclared";
        case Refusal::Oversize:
            return "oversize";
        case Refusal::None:
            break;
    }
    return nullptr;
}

namespace {

class RuledDevice final : public HidDevice {
  public:
    RuledDevice(std::unique_ptr<HidDevice> inner, std::optional<DeclaredReports> declared)
        : inner_(std::move(inner)), declared_(std::move(declared)) {}

    std::optional<HidAttributes> GetAttributes() override { return inner_->GetAttributes(); }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        // Overwritten by each request, so a request that passes the rules but fails in the inner
        // device leaves no refusal reason.
        refusal_ = CheckFeatureRequest(declared_, report);
        return refusal_ == Refusal::None && inner_->SetFeature(report);
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        refusal_ = CheckFeatureRequest(declared_, report);
        return refusal_ == Refusal::None && inner_->GetFeature(report);
    }
    const char* RefusalReason() const override { return RefusalWord(refusal_); }

  private:
    std::unique_ptr<HidDevice> inner_;
    std::optional<DeclaredReports> declared_;
    Refusal refusal_ = Refusal::None;
};

}  // namespace

std::unique_ptr<HidDevice> RuledBus::Open(const std::string& path, OpenMode mode) {
    std::unique_ptr<HidDevice> device = inner_->Open(path, mode);
    // RuledDevice calls its inner device without a null check, so a failed open must end here.
    if (!device) {
        return nullptr;
    }
    return std::make_unique<RuledDevice>(std::move(device), inner_->DeclaredReportsOf(path));
}

bool RuledBus::MayProbe(const std::string& path) {
    const std::optional<DeclaredReports> declared = inner_->DeclaredReportsOf(path);
    return !declared || declared->MayBeChip();
}

bool HidRulesEnabled() {
    const char* value = std::getenv("KESTRUN_HID_RULES");
    // Only the exact lower-case word turns the rules off; "OFF" or an empty value leaves them on.
    return value == nullptr || std::strcmp(value, "off") != 0;
}

std::unique_ptr<HidBus> WithHidRules(std::unique_ptr<HidBus> bus) {
    // A null bus is handed back as it is, because RuledBus forwards to its inner bus unchecked.
    if (!bus || !HidRulesEnabled()) {
        return bus;
    }
    return std::make_unique<RuledBus>(std::move(bus));
}

}  // namespace kestrun
