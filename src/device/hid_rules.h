// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/hid_bus.h"
#include "device/report_descriptor.h"

namespace kestrun {

// The rules by which a HID class driver refuses a feature request before it reaches the
// device, the same on every backend: a report id that the interface does not declare as a
// feature report, or a report longer than that report's data bytes plus the id byte.
enum class Refusal { None, Undeclared, Oversize };

// What the rules say about `report` (byte 0 its report id) for an interface declaring
// `declared`. Where the bus cannot tell what an interface declares (nothing), the rules leave
// its requests alone, and it may be probed.
Refusal CheckFeatureRequest(const std::optional<DeclaredReports>& declared,
                            std::span<const std::uint8_t> report);
// One word for the trace: "undeclared", "oversize" (null for None).
const char* RefusalWord(Refusal refusal);

// A bus that applies the rules to every interface of another: requests they refuse fail
// without reaching the device, as the device's own refusal would, and the device-side reason
// is RefusalReason(). Interfaces that cannot be chips (MayProbe false) are never probed.
class RuledBus final : public HidBus {
  public:
    explicit RuledBus(std::unique_ptr<HidBus> inner) : inner_(std::move(inner)) {}

    std::vector<std::string> Enumerate() override { return inner_->Enumerate(); }
    std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override;
    std::optional<HidInterfaceInfo> Describe(const std::string& path) override {
        return inner_->Describe(path);
    }
    std::optional<DeclaredReports> DeclaredReportsOf(const std::string& path) override {
        return inner_->DeclaredReportsOf(path);
    }
    bool MayProbe(const std::string& path) override;
    std::unique_ptr<HidSubscription> Subscribe(HidEventHub::Wake wake) override {
        return inner_->Subscribe(std::move(wake));
    }
    bool IsSimulated() const override { return inner_->IsSimulated(); }
    std::optional<std::string> PortLockSpace() const override { return inner_->PortLockSpace(); }
    std::string PortLockId(const std::string& port) override { return inner_->PortLockId(port); }
    std::string LastError() const override { return inner_->LastError(); }
    std::string AccessHint(Language language) const override {
        return inner_->AccessHint(language);
    }

  private:
    std::unique_ptr<HidBus> inner_;
};

// True unless the environment variable KESTRUN_HID_RULES is "off": a diagnostic for a first
// trial with an unusual chip, which turns the request rules and the choice of interfaces to
// probe off.
bool HidRulesEnabled();
// `bus` under the rules (a RuledBus), or `bus` itself when they are turned off.
std::unique_ptr<HidBus> WithHidRules(std::unique_ptr<HidBus> bus);

}  // namespace kestrun
